/*
 * Keeps proxy passwords in the desktop Secret Service through libsecret, each keyed by its
 * setting, address and profile. Every store, lookup and removal goes through call, which reports
 * the store unavailable when no session bus is present and otherwise runs the synchronous
 * libsecret call under a Deadline that cancels it once the time-out passes. Any GError becomes a
 * CredentialStoreUnavailable. credentialStore hands out one shared store, made on first use unless
 * setCredentialStore has already filled the slot; one mutex guards that slot.
 */
#include "platform/credentials.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ferry::platform {
namespace {

const SecretSchema* schema() {
  // Three string attributes form the key; the entry with a null name ends the list. Every call
  // below passes all three, then nullptr to end its argument list.
  static const SecretSchema s = {"org.ferryline.ProxyPassword",
                                 SECRET_SCHEMA_NONE,
                                 {{"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"address", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// A session bus is there when its address is set or the user's runtime folder holds its socket.
// Without one libsecret would try to start a bus of its own; we report the store unavailable instead.
bool sessionBusPresent() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st {};
  std::string sock = std::string(run) + "/bus";
  return stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels a GCancellable when a call runs longer than its time-out.
class Deadline {
 public:
  Deadline(GCancellable* c, std::chrono::milliseconds timeout) : cancellable_(c) {
    // The extra reference keeps the cancellable alive for the timer thread until the destructor
    // drops it.
    g_object_ref(cancellable_);
    thread_ = std::thread([this, timeout] {
      std::unique_lock lock(mu_);
      // With the predicate, wait_for returns false only when the time-out passes while done_ is
      // still false; a call that finished in time sets done_ in the destructor and the thread ends
      // without cancelling.
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Joined before the reference is dropped, so the timer thread never cancels an object already
    // freed.
    thread_.join();
    g_object_unref(cancellable_);
  }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, expired_ = false;
  std::thread thread_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Err store(const SecretKey& key, const std::string& secret) override {
    std::string label = "Ferryline proxy password (" + key.address + ")";
    return call([&](GCancellable* c, GError** e) {
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c, e, "setting",
                                 key.setting.c_str(), "address", key.address.c_str(), "profile", key.profile.c_str(),
                                 nullptr);
    });
  }

  Err lookup(const SecretKey& key, std::string& secret, bool& found) override {
    found = false;
    gchar* value = nullptr;
    Err err = call([&](GCancellable* c, GError** e) {
      value = secret_password_lookup_sync(schema(), c, e, "setting", key.setting.c_str(), "address",
                                          key.address.c_str(), "profile", key.profile.c_str(), nullptr);
    });
    // A returned value is freed whether or not an error came with it, but is taken as the secret
    // only when there was no error.
    if (value) {
      if (!err) {
        secret = value;
        found = true;
      }
      secret_password_free(value);
    }
    return err;
  }

  Err remove(const SecretKey& key) override {
    return call([&](GCancellable* c, GError** e) {
      secret_password_clear_sync(schema(), c, e, "setting", key.setting.c_str(), "address", key.address.c_str(),
                                 "profile", key.profile.c_str(), nullptr);
    });
  }

 private:
  template <class F>
  Err call(F&& f) {
    // Checked before each call, so a bus that appears later is used without restarting.
    if (!sessionBusPresent()) return std::make_shared<CredentialStoreUnavailable>("no session bus");
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    bool expired;
    {
      Deadline deadline(cancellable, timeout_);
      f(cancellable, &error);
      // Read while the Deadline still exists; its destructor then stops and joins the timer
      // thread.
      expired = deadline.expired();
    }
    g_object_unref(cancellable);
    if (!error) return nullptr;
    // When the deadline fired, the error is the one the cancellation caused, so the time-out is
    // reported instead of its message.
    std::string why = expired ? "no answer in time" : error->message;
    g_error_free(error);
    return std::make_shared<CredentialStoreUnavailable>(why);
  }

  std::chrono::milliseconds timeout_;
};

std::mutex& storeMutex() {
  // Allocated and never destroyed, so the lock still exists for any call made during process exit.
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<CredentialStore>& storeSlot() {
  static auto* s = new std::shared_ptr<CredentialStore>();
  return *s;
}

}  // namespace

std::shared_ptr<CredentialStore> makeSecretServiceStore(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

std::shared_ptr<CredentialStore> credentialStore() {
  std::lock_guard lock(storeMutex());
  // Made on first use only when nothing was set before; later calls return the same store.
  if (!storeSlot()) storeSlot() = makeSecretServiceStore();
  return storeSlot();
}

void setCredentialStore(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(storeMutex());
  // Callers already holding the previous store keep their own shared pointer to it; only later
  // calls of credentialStore see the new one.
  storeSlot() = std::move(store);
}

}  // namespace ferry::platform
