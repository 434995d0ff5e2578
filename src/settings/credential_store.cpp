/*
 * Reads, writes and removes one credential store entry through libsecret's asynchronous calls,
 * each bounded by a time-out. A public function starts a Call, which arms a timer on the thread's
 * default main context, and then gives libsecret the cancellable and a heap-allocated Handle. The
 * matching completion function takes that Handle back, turns the library's result into an outcome
 * and passes it to complete(). Timer and completion run on the same context, so the flag that
 * decides between them needs no lock.
 */
#include "settings/credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace depthpane::app {

namespace {

constexpr const char* kService = "depthpane";
constexpr const char* kAccount = "api_key";
constexpr const char* kLabel = "Depthpane API key";

// Entries are found by their two attributes alone, whatever schema name the
// tool that wrote them used.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = [] {
    // Zeroed first, so the attribute slots after the two filled below stay null, which ends the
    // list for libsecret.
    SecretSchema value{};
    value.name = "org.freedesktop.Secret.Generic";
    value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return value;
  }();
  return &schema;
}

// Takes ownership of `error`, which must not be null, and frees it once the message is copied.
// `what` completes the sentence, as in "Cannot read the API key from the credential store: ...".
std::string failure_text(const char* what, GError* error) {
  std::string text = fmt::format("Cannot {} the credential store: {}", what, error->message);
  g_error_free(error);
  return text;
}

// One call to the store, settled by whichever comes first: the library's
// completion or the time-out, which also cancels the call. The library's
// callback and the timer each hold a reference, so the record lives until
// both are done with it.
template <class Outcome>
class Call {
 public:
  using Handle = std::shared_ptr<Call>;

  static Handle start(std::function<void(Outcome)> done, std::chrono::milliseconds timeout) {
    auto call = Handle(new Call(std::move(done), timeout));
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    // The source owns this Handle and deletes it through release() when it is destroyed, whether
    // or not it fired.
    g_source_set_callback(timer, &Call::on_timeout, new Handle(call), &Call::release);
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(timer, context);
    g_main_context_unref(context);
    // The reference from g_timeout_source_new is kept, so the pointer stays valid after the source
    // has fired and been removed; the destructor gives it up.
    call->timer_ = timer;
    return call;
  }

  ~Call() {
    g_source_unref(timer_);
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }

  // User data for the library's callback; `take` gets the call back.
  static gpointer pass(const Handle& call) { return new Handle(call); }
  // Frees the heap Handle and moves its reference out, so a pointer from pass() may be taken only
  // once.
  static Handle take(gpointer data) {
    std::unique_ptr<Handle> held(static_cast<Handle*>(data));
    return std::move(*held);
  }

  void complete(Outcome outcome) {
    if (settled_)
      return;
    settled_ = true;
    // Stops the timer and, through release(), drops its reference. The caller's own Handle keeps
    // this object alive while done_ runs.
    g_source_destroy(timer_);
    done_(std::move(outcome));
  }

 private:
  Call(std::function<void(Outcome)> done, std::chrono::milliseconds timeout)
      : done_(std::move(done)), timeout_(timeout), cancellable_(g_cancellable_new()) {}

  static gboolean on_timeout(gpointer data) {
    auto& call = **static_cast<Handle*>(data);
    if (!call.settled_) {
      // Set before cancelling, so the completion that the cancellation brings about finds the call
      // settled and its result is dropped.
      call.settled_ = true;
      g_cancellable_cancel(call.cancellable_);
      // The floating-point duration keeps fractions: 2500 ms is reported as 2.5 s.
      call.done_(Error{fmt::format("The credential store did not answer within {} s",
                                   std::chrono::duration<double>(call.timeout_).count())});
    }
    // Removing the source also releases the timer's Handle.
    return G_SOURCE_REMOVE;
  }

  static void release(gpointer data) { delete static_cast<Handle*>(data); }

  std::function<void(Outcome)> done_;
  std::chrono::milliseconds timeout_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  bool settled_ = false;
};

using LookupCall = Call<StoredApiKey>;
using ChangeCall = Call<Result<void>>;

void lookup_done(GObject*, GAsyncResult* result, gpointer data) {
  auto call = LookupCall::take(data);
  GError* error = nullptr;
  gchar* password = secret_password_lookup_finish(result, &error);
  if (error != nullptr) {
    call->complete(Error{failure_text("read the API key from", error)});
  } else if (password == nullptr) {
    // Null without an error means that there is no entry, which is reported as a success holding
    // no key, distinct from a failure.
    call->complete(std::optional<std::string>());
  } else {
    // Copied because the buffer belongs to libsecret's allocator and has to go back through
    // secret_password_free.
    std::string key(password);
    secret_password_free(password);
    call->complete(std::optional<std::string>(std::move(key)));
  }
}

void store_done(GObject*, GAsyncResult* result, gpointer data) {
  auto call = ChangeCall::take(data);
  GError* error = nullptr;
  if (!secret_password_store_finish(result, &error) && error != nullptr)
    call->complete(Error{failure_text("store the API key in", error)});
  else
    call->complete(Result<void>{});
}

void clear_done(GObject*, GAsyncResult* result, gpointer data) {
  auto call = ChangeCall::take(data);
  GError* error = nullptr;
  // False without an error: there was no entry to remove.
  if (!secret_password_clear_finish(result, &error) && error != nullptr)
    call->complete(Error{failure_text("remove the API key from", error)});
  else
    call->complete(Result<void>{});
}

}  // namespace

void read_stored_api_key(std::function<void(StoredApiKey)> done,
                         std::chrono::milliseconds timeout) {
  auto call = LookupCall::start(std::move(done), timeout);
  // The attribute names and values are variadic arguments ended by a null pointer; the cast makes
  // sure a pointer is what gets passed.
  secret_password_lookup(api_key_schema(), call->cancellable(), &lookup_done,
                         LookupCall::pass(call), "service", kService, "account", kAccount,
                         static_cast<const char*>(nullptr));
}

void store_api_key(const std::optional<std::string>& key, std::function<void(Result<void>)> done,
                   std::chrono::milliseconds timeout) {
  auto call = ChangeCall::start(std::move(done), timeout);
  // Only an absent key removes the entry; an empty string counts as present and is stored.
  if (key) {
    secret_password_store(api_key_schema(), SECRET_COLLECTION_DEFAULT, kLabel, key->c_str(),
                          call->cancellable(), &store_done, ChangeCall::pass(call), "service",
                          kService, "account", kAccount, static_cast<const char*>(nullptr));
  } else {
    secret_password_clear(api_key_schema(), call->cancellable(), &clear_done,
                          ChangeCall::pass(call), "service", kService, "account", kAccount,
                          static_cast<const char*>(nullptr));
  }
}

}  // namespace depthpane::app
