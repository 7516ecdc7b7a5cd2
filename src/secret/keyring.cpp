// The keyring layer on libsecret.
//
// Transfer: each operation opens its own SecretService with a session that
// libsecret negotiates as "dh-ietf1024-sha256-aes128-cbc-pkcs7" and only
// falls back to "plain" when the service does not offer it, so secrets do
// not cross the session bus in the clear where that can be avoided. Items
// written this way read back the same over any kind of session.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "secret/keyring.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

#include "secret/secret.h"

namespace vt::secret::keyring {

namespace {

// Look-ups match on "service" and "username" only: no "xdg:schema"
// attribute is added to searches, so items of other programs match too.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  Error take(const char* fallback) const {
    return Error{ErrorKind::Generic, e && e->message ? e->message : fallback};
  }
};

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

// One connection to the service for one operation; closes its session when
// the operation is over.
class Service {
 public:
  static Result<Service> open(bool withSession) {
    GErrorHolder err;
    SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                withSession ? SECRET_SERVICE_OPEN_SESSION : SECRET_SERVICE_NONE,
                                                nullptr, &err.e);
    if (!s) return fail(err.take("cannot reach the secret service"));
    return Service(s);
  }

  Status ensureSession() {
    GErrorHolder err;
    if (!secret_service_ensure_session_sync(svc_.get(), nullptr, &err.e)) return fail(err.take("cannot open session"));
    return ok();
  }

  ~Service() {
    if (!svc_) return;
    if (const gchar* session = secret_service_get_session_dbus_path(svc_.get())) {
      GDBusConnection* conn = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc_.get()));
      GVariant* r = g_dbus_connection_call_sync(conn, g_dbus_proxy_get_name(G_DBUS_PROXY(svc_.get())), session,
                                                "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
  }
  Service(Service&&) = default;

  SecretService* get() const { return svc_.get(); }

  // "login" when the service lists it among its collections, else the
  // default alias.
  Result<std::string> chooseCollection() {
    GErrorHolder err;
    GVariant* r = g_dbus_proxy_call_sync(G_DBUS_PROXY(svc_.get()), "org.freedesktop.DBus.Properties.Get",
                                         g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err.e);
    if (!r) return fail(err.take("cannot list collections"));
    bool login = false;
    GVariant* boxed = nullptr;
    g_variant_get(r, "(v)", &boxed);
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE("ao"))) {
      GVariantIter it;
      g_variant_iter_init(&it, boxed);
      const gchar* path;
      while (g_variant_iter_next(&it, "&o", &path))
        if (std::strcmp(path, kLoginCollection) == 0) login = true;
    }
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(r);
    return std::string(login ? kLoginCollection : kDefaultCollection);
  }

  // Accepted when exactly the requested collection was unlocked (for the
  // default alias, whatever single collection it stands for).
  Status unlockCollection(const std::string& path) {
    GErrorHolder err;
    const gchar* paths[] = {path.c_str(), nullptr};
    gchar** unlocked = nullptr;
    gint n = secret_service_unlock_dbus_paths_sync(svc_.get(), paths, nullptr, &unlocked, &err.e);
    if (err.e) {
      g_strfreev(unlocked);
      return fail(err.take("unlock failed"));
    }
    bool good = n == 1 && unlocked && unlocked[0] && !unlocked[1] &&
                (path == kDefaultCollection || path == unlocked[0]);
    g_strfreev(unlocked);
    if (!good) return fail("failed to unlock correct collection '" + path + "'");
    return ok();
  }

  Status unlockItem(const std::string& path) {
    GErrorHolder err;
    const gchar* paths[] = {path.c_str(), nullptr};
    gchar** unlocked = nullptr;
    secret_service_unlock_dbus_paths_sync(svc_.get(), paths, nullptr, &unlocked, &err.e);
    g_strfreev(unlocked);
    if (err.e) return fail(err.take("unlock failed"));
    return ok();
  }

  // The first item of `collection` carrying both attributes.
  Result<std::string> findItem(const std::string& collection, const std::string& service, const std::string& user) {
    GErrorHolder err;
    std::unique_ptr<SecretCollection, Unref> coll(
        secret_collection_new_for_dbus_path_sync(svc_.get(), collection.c_str(), SECRET_COLLECTION_NONE, nullptr,
                                                 &err.e));
    if (!coll) return fail(err.take("cannot open collection"));
    GHashTable* attrs = secret_attributes_build(&kSchema, "service", service.c_str(), "username", user.c_str(),
                                                nullptr);
    gchar** paths = secret_collection_search_for_dbus_paths_sync(coll.get(), &kSchema, attrs, nullptr, &err.e);
    g_hash_table_unref(attrs);
    if (!paths) {
      if (err.e) return fail(err.take("search failed"));
      return fail(kNotFoundText);
    }
    std::string first = paths[0] ? paths[0] : "";
    g_strfreev(paths);
    if (first.empty()) return fail(kNotFoundText);
    return first;
  }

 private:
  explicit Service(SecretService* s) : svc_(s) {}
  std::unique_ptr<SecretService, Unref> svc_;
};

// Whether anything owns the Secret Service's name on the session bus. Asked
// only after an operation failed, to tell "no keyring at all" from the
// keyring's own refusals.
bool secretServiceOnBus() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    if (e) g_error_free(e);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  g_object_unref(bus);
  if (!r) {
    if (e) g_error_free(e);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// libsecret's own words for a missing service ("failed to unlock correct
// collection", "The name is not activatable") do not tell the user what to
// do; a failure while nobody holds the service's name becomes one sentence
// that does. "Not found" stays as it is: callers test for it.
Error explainFailure(Error e) {
  if (e.message == kNotFoundText || e.is(ErrorKind::NotFound)) return e;
  if (secretServiceOnBus()) return e;
  return Error{ErrorKind::Generic, kNoSecretService};
}

template <class T>
T explained(T r) {
  if (!r) return fail(explainFailure(r.error()));
  return r;
}

Status setImpl(const std::string& service, const std::string& user, const std::string& label, const std::string& value) {
  auto svc = Service::open(true);
  if (!svc) return fail(svc.error());
  auto coll = svc->chooseCollection();
  if (!coll) return fail(coll.error());
  if (auto st = svc->unlockCollection(*coll); !st) return st;

  GHashTable* props = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, (GDestroyNotify)g_variant_unref);
  g_hash_table_insert(props, (gpointer) "org.freedesktop.Secret.Item.Label",
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&b, "{ss}", "service", service.c_str());
  g_variant_builder_add(&b, "{ss}", "username", user.c_str());
  g_hash_table_insert(props, (gpointer) "org.freedesktop.Secret.Item.Attributes",
                      g_variant_ref_sink(g_variant_builder_end(&b)));

  SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType);
  GErrorHolder err;
  gchar* item = secret_service_create_item_dbus_path_sync(svc->get(), coll->c_str(), props, v,
                                                          SECRET_ITEM_CREATE_REPLACE, nullptr, &err.e);
  secret_value_unref(v);
  g_hash_table_unref(props);
  if (!item) return fail(err.take("cannot create item"));
  g_free(item);
  return ok();
}

Result<std::string> getImpl(const std::string& service, const std::string& user) {
  auto svc = Service::open(false);
  if (!svc) return fail(svc.error());
  auto coll = svc->chooseCollection();
  if (!coll) return fail(coll.error());
  if (auto st = svc->unlockCollection(*coll); !st) return fail(st.error());
  auto item = svc->findItem(*coll, service, user);
  if (!item) return fail(item.error());
  if (auto st = svc->ensureSession(); !st) return fail(st.error());
  if (auto st = svc->unlockItem(*item); !st) return fail(st.error());

  GErrorHolder err;
  SecretValue* v = secret_service_get_secret_for_dbus_path_sync(svc->get(), item->c_str(), nullptr, &err.e);
  if (!v) {
    if (err.e) return fail(err.take("cannot read secret"));
    return fail("cannot read secret: item is locked");
  }
  gsize len = 0;
  const gchar* data = secret_value_get(v, &len);
  std::string out(data ? data : "", data ? len : 0);
  secret_value_unref(v);
  return out;
}

Status removeImpl(const std::string& service, const std::string& user) {
  auto svc = Service::open(false);
  if (!svc) return fail(svc.error());
  auto coll = svc->chooseCollection();
  if (!coll) return fail(coll.error());
  if (auto st = svc->unlockCollection(*coll); !st) return st;
  auto item = svc->findItem(*coll, service, user);
  if (!item) return fail(item.error());
  GErrorHolder err;
  if (!secret_service_delete_item_dbus_path_sync(svc->get(), item->c_str(), nullptr, &err.e))
    return fail(err.take("cannot delete item"));
  return ok();
}

// Items of the service and user across every collection, without unlocking
// anything: the first unlocked item's path, and whether any is locked.
struct Found {
  std::string unlocked;
  bool anyLocked = false;
};

Result<Found> searchAll(Service& svc, const std::string& service, const std::string& user) {
  GHashTable* attrs = secret_attributes_build(&kSchema, "service", service.c_str(), "username", user.c_str(), nullptr);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GErrorHolder err;
  gboolean done = secret_service_search_for_dbus_paths_sync(svc.get(), &kSchema, attrs, nullptr, &unlocked, &locked, &err.e);
  g_hash_table_unref(attrs);
  Found found{unlocked && unlocked[0] ? unlocked[0] : "", locked && locked[0]};
  g_strfreev(unlocked);
  g_strfreev(locked);
  if (!done) return fail(err.take("search failed"));
  return found;
}

Result<bool> existsImpl(const std::string& service, const std::string& user) {
  auto svc = Service::open(false);
  if (!svc) return fail(svc.error());
  auto found = searchAll(*svc, service, user);
  if (!found) return fail(found.error());
  return !found->unlocked.empty() || found->anyLocked;
}

Result<std::optional<std::string>> peekImpl(const std::string& service, const std::string& user) {
  auto svc = Service::open(false);
  if (!svc) return fail(svc.error());
  auto found = searchAll(*svc, service, user);
  if (!found) return fail(found.error());
  const std::string& item = found->unlocked;
  if (item.empty()) {
    if (found->anyLocked) return std::optional<std::string>();
    return fail(kNotFoundText);
  }
  if (auto st = svc->ensureSession(); !st) return fail(st.error());
  GErrorHolder err;
  SecretValue* v = secret_service_get_secret_for_dbus_path_sync(svc->get(), item.c_str(), nullptr, &err.e);
  if (!v) {
    // Locked between the search and the read: as unknown as a locked item.
    if (!err.e) return std::optional<std::string>();
    return fail(err.take("cannot read secret"));
  }
  gsize len = 0;
  const gchar* data = secret_value_get(v, &len);
  std::optional<std::string> out(std::in_place, data ? data : "", data ? len : 0);
  secret_value_unref(v);
  return out;
}

}  // namespace

Status set(const std::string& service, const std::string& user, const std::string& label, const std::string& value) {
  return explained(setImpl(service, user, label, value));
}
Result<std::string> get(const std::string& service, const std::string& user) {
  return explained(getImpl(service, user));
}
Status remove(const std::string& service, const std::string& user) { return explained(removeImpl(service, user)); }
Result<bool> exists(const std::string& service, const std::string& user) {
  return explained(existsImpl(service, user));
}
Result<std::optional<std::string>> peek(const std::string& service, const std::string& user) {
  return explained(peekImpl(service, user));
}

}  // namespace vt::secret::keyring
