/*
 * Keeps one secret as a single libsecret item, found again by its schema and one fixed attribute
 * pair. Loading, storing and removing pass that same pair, which is why a second store replaces
 * the item instead of adding another. Each call blocks until the service answers. Failures go
 * through one helper that frees the GError and sorts absence from refusal; the store itself holds
 * no state.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace brindlex::platform {
namespace {

constexpr const char* kAttribute = "application";
constexpr const char* kAttributeValue = "com.brindlex.desktop";
constexpr const char* kLabel = "Brindlex Desktop sign-in";

const SecretSchema* sign_in_schema() {
    // Static because callers get a pointer to it. The attribute list ends at the entry with a null
    // name.
    static const SecretSchema schema = {
        kSignInSchema.data(),
        SECRET_SCHEMA_NONE,
        {{kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Whether an error means that no Secret Service answered: the session bus
// cannot be reached, or nobody owns (or can be started for) the service
// name. An error the service itself sent back is a refusal, not absence.
bool means_unavailable(const GError* error) {
    if (error->domain == G_IO_ERROR) {
        // A cancelled call says nothing about the service, and G_IO_ERROR_DBUS_ERROR carries an
        // error reply that GLib could not map, so something did answer. Other I/O errors count as
        // absence.
        return error->code != G_IO_ERROR_CANCELLED && error->code != G_IO_ERROR_DBUS_ERROR;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_BAD_ADDRESS:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
            case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return true;
            default:
                return false;
        }
    }
    // Other domains, such as libsecret's own errors, count as a refusal.
    return false;
}

// Takes the error over (frees it) and describes it.
CredentialError take_error(GError* error, std::string_view what) {
    CredentialError out;
    // A call can report failure without setting an error; unavailable then stays false.
    if (error == nullptr) {
        out.message = fmt::format("The Secret Service could not {}", what);
        return out;
    }
    out.unavailable = means_unavailable(error);
    // Copies the message text, so this must come before the error is freed.
    out.message = fmt::format("The Secret Service could not {}: {}", what, error->message);
    g_error_free(error);
    return out;
}

class SecretServiceStore final : public CredentialStore {
public:
    CredentialResult<std::optional<std::string>> load() override {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(sign_in_schema(), nullptr, &error, kAttribute, kAttributeValue, nullptr);
        // The error is checked first because a null secret alone also means that no item exists.
        if (error != nullptr) return unexpected(take_error(error, "read the sign-in item"));
        if (secret == nullptr) return std::optional<std::string>();
        std::string text(secret);
        // The secret is copied first, since libsecret owns this buffer and wipes it on release.
        secret_password_free(secret);
        return std::optional<std::string>(std::move(text));
    }

    CredentialResult<void> store(std::string_view secret) override {
        // A string_view need not end in a null byte, which the C call requires.
        const std::string text(secret);
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(sign_in_schema(), SECRET_COLLECTION_DEFAULT, kLabel,
                                                           text.c_str(), nullptr, &error, kAttribute,
                                                           kAttributeValue, nullptr);
        if (!stored) return unexpected(take_error(error, "store the sign-in item"));
        return {};
    }

    CredentialResult<void> remove() override {
        GError* error = nullptr;
        secret_password_clear_sync(sign_in_schema(), nullptr, &error, kAttribute, kAttributeValue, nullptr);
        // The call's boolean result is ignored because it is also false when nothing matched; only
        // a set error is a failure.
        if (error != nullptr) return unexpected(take_error(error, "remove the sign-in item"));
        return {};
    }

    std::string item_name() const override {
        return fmt::format("the Secret Service item {} ({}={})", kSignInSchema, kAttribute, kAttributeValue);
    }
};

}  // namespace

std::shared_ptr<CredentialStore> sign_in_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace brindlex::platform
