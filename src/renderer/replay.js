// The replay page (window "replay"): its view models (CaptureReadinessModel,
// ReplayMediaClockModel, ReplayTimelineModel, TacticalReplayModel,
// CoachLoopModel, ReplayReviewModel, ExactMomentCoachModel,
// ReplayShareModel) are plain scripts loaded before this module; its parts
// live in replay/ and the shell starts them.
import { start } from './replay/shell.mjs';

start();
