/*
 * Hands over to process_main, which never returns, so no return follows.
 */
#include "app/lib.hpp"

int main(int argc, char** argv) { brindlex::app::process_main(argc, argv); }
