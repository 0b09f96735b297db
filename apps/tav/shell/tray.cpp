/*
 * Publishes a StatusNotifierItem tray icon and its dbusmenu context menu on the application's own
 * session bus connection, answering every property read and method call from one shared State.
 * Tray::start registers both objects from the introspection XML, then takes a per-process
 * well-known name. It also watches the watcher's name, so the item registers again each time a
 * watcher appears. Clicks on the menu and the item's Activate call are queued onto the event loop,
 * where they run the open or quit action. The destructor releases everything that start acquired.
 */
#include "shell/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/icon.h"

namespace tav::shell {
namespace {

// The menu path must match what the Menu property returns, since that property is how the host
// finds the menu.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Start takes the interfaces by index, so the item interface must stay first and the menu
// interface second in this XML.
constexpr const char* kXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ia(s))" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// The menu: the root (0) and two items in this order.
struct Item {
  // Item ids start at 1, because id 0 is the menu's root.
  int id;
  const char* name;  // the item's identifier
  const char* label;
};
// The menu shows the items in this order. Events are matched to an item by its id, and the action
// is then chosen by its name.
constexpr Item kItems[] = {{1, "open", "Открыть"}, {2, "quit", "Выйти"}};

// The root gets only children-display, which marks it as holding children. A known item gets a
// label and is enabled and visible. An unknown id gets an empty dictionary rather than an error,
// and GetProperty relies on that to report a missing property.
GVariant* item_properties(int id) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (id == 0) {
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    for (const auto& item : kItems)
      if (item.id == id) {
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.label));
        g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
      }
  }
  return g_variant_builder_end(&b);
}

// Covers the root as well as the items, so id 0 passes every check that uses this.
bool known_item(int id) {
  if (id == 0) return true;
  for (const auto& item : kItems)
    if (item.id == id) return true;
  return false;
}

// Builds the (id, properties, children) triple. Only the root has children, and depth limits how
// far down they go. GetLayout(0, -1) gives the root with both items, since -1 minus 1 never
// reaches 0. GetLayout(0, 0) gives the root with no children, and GetLayout(1, -1) gives item 1
// alone.
GVariant* layout(int id, int depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (const auto& item : kItems) g_variant_builder_add(&children, "v", layout(item.id, depth - 1));
  return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
}

// ARGB32 in network byte order, as the protocol wants it.
GVariant* pixmaps() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Both sizes go into one list, 256 before 32. Every read of IconPixmap draws them again.
  for (int size : {256, 32}) {
    const auto rgba = draw_icon(size);
    std::string argb(rgba.size(), '\0');
    // Moves alpha to the front, so each pixel goes from r,g,b,a to a,r,g,b. Opaque blue 23 50 F5
    // FF becomes FF 23 50 F5. Setting the bytes one by one gives the same order on any host
    // endianness.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
      argb[i] = static_cast<char>(rgba[i + 3]);
      argb[i + 1] = static_cast<char>(rgba[i]);
      argb[i + 2] = static_cast<char>(rgba[i + 1]);
      argb[i + 3] = static_cast<char>(rgba[i + 2]);
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // Width and height are both size, because the icon is square.
    g_variant_builder_add(&list, "(ii@ay)", size, size, bytes);
  }
  return g_variant_builder_end(&list);
}

// An empty list, for the pixmaps that have no picture.
GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Both objects' handlers and the watcher callback receive this as their user data. It must outlive
// those registrations, and the destructor removes them.
struct Tray::State {
  Actions actions;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::string name;
  // Zero means not acquired. The destructor checks each of these, so a start that failed halfway
  // can still be undone.
  guint item_id = 0, menu_id = 0, owner_id = 0, watch_id = 0;

  void run(std::string_view item_name) {
    // Later, from the event loop: an action may end the process or take a while.
    auto* fn = new std::function<void()>(item_name == "open" ? actions.open : actions.quit);
    // The action is copied onto the heap and called once from an idle source, and the destroy
    // notify frees it. Any name other than "open" runs quit.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          // An action left empty in Actions is skipped instead of being called.
          if (auto& f = *static_cast<std::function<void()>*>(p)) f();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void event(int id, const char* kind) {
    // Only "clicked" runs anything; other event kinds are acknowledged and ignored.
    if (g_strcmp0(kind, "clicked") != 0) return;
    for (const auto& item : kItems)
      if (item.id == id) run(item.name);
  }
};

namespace {

// Every item method gets an empty reply, so ContextMenu, SecondaryActivate and Scroll are accepted
// but do nothing.
void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  // Activate is the primary (left) click: it opens the main window; the menu opens on the
  // context click through the menu object.
  if (g_strcmp0(method, "Activate") == 0) state->run("open");
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Answers each declared property with a fixed value, except IconPixmap, which is drawn on each
// read.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError**, gpointer) {
  const std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("main");
  // The temporary string lives until the full expression ends, which covers the call that reads
  // its text.
  if (p == "Title") return g_variant_new_string(std::string(kProductName).c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // No themed icon names are given, so the picture comes only from IconPixmap.
  if (p == "IconName" || p == "AttentionIconName" || p == "OverlayIconName") return g_variant_new_string("");
  if (p == "IconPixmap") return pixmaps();
  if (p == "AttentionIconPixmap" || p == "OverlayIconPixmap") return empty_pixmaps();
  // The fields are icon name, pixmaps, title and description; only the title is filled, with the
  // product name.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), std::string(kProductName).c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  const std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    // Passing null for @as skips the requested property names, so every node in the reply carries
    // all of its properties.
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    if (!known_item(parent))
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no item");
    // The revision stays at 1 because nothing here changes the layout or emits LayoutUpdated.
    return g_dbus_method_invocation_return_value(invocation,
                                                 g_variant_new("(u@(ia{sv}av))", 1u, layout(parent, depth)));
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    // Ids that are not known are left out of the reply instead of failing the whole call.
    while (g_variant_iter_loop(ids, "i", &id))
      if (known_item(id)) g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(id));
    g_variant_iter_free(ids);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* props = item_properties(id);
    // For an unknown id the dictionary is empty, so the lookup finds nothing and the caller gets
    // an error.
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    // Sinking and then releasing frees the dictionary. The looked-up value is a separate reference
    // and stays valid.
    g_variant_unref(g_variant_ref_sink(props));
    if (!value)
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no property");
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }
  if (m == "Event") {
    gint32 id = 0;
    const gchar* kind = nullptr;
    // The event's data and timestamp are skipped; only the id and the kind matter.
    g_variant_get(params, "(i&s@vu)", &id, &kind, nullptr, nullptr);
    state->event(id, kind);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* kind = nullptr;
    // Known ids run their event and unknown ids are reported back, so one bad id does not stop the
    // rest of the batch. Id 0 counts as known but does nothing.
    while (g_variant_iter_loop(events, "(i&s@vu)", &id, &kind, nullptr, nullptr)) {
      if (known_item(id))
        state->event(id, kind);
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  }
  if (m == "AboutToShow")
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  if (m == "AboutToShowGroup") {
    // Two empty lists: no item needs an update and there are no bad ids.
    return g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  }
  // Any method not handled above is answered with UnknownMethod.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "unknown method");
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError**, gpointer) {
  const std::string_view p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// No set_property handler, so every property is read-only, matching the XML.
const GDBusInterfaceVTable kItemVTable = {item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_call, menu_property, nullptr, {}};

// The watcher (the desktop's tray) learns about the item each time it appears.
void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  // Fire and forget: the reply and any error are ignored. If the watcher already exists when the
  // watch starts, this callback also makes the first registration.
  g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", state->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

}  // namespace

tav_engine::Result<std::unique_ptr<Tray>> Tray::start(Actions actions) {
  // Uses the default application's own connection, so start needs an application that is already
  // registered.
  GApplication* app = g_application_get_default();
  GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
  if (!bus) return tav_engine::fail("значок в трее: нет сеансовой шины");
  auto state = std::make_unique<State>();
  state->actions = std::move(actions);
  // Takes its own reference, which the destructor drops last.
  state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  GError* error = nullptr;
  state->node = g_dbus_node_info_new_for_xml(kXml, &error);
  if (state->node) {
    // The menu is registered only when the item was, so a nonzero menu_id means both succeeded.
    state->item_id = g_dbus_connection_register_object(bus, kItemPath, state->node->interfaces[0],
                                                       &kItemVTable, state.get(), nullptr, &error);
    if (state->item_id)
      state->menu_id = g_dbus_connection_register_object(bus, kMenuPath, state->node->interfaces[1],
                                                         &kMenuVTable, state.get(), nullptr, &error);
  }
  if (!state->menu_id) {
    std::string text = std::string("значок в трее: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
    // Handing the partial state to a Tray lets its destructor undo whatever was already
    // registered.
    Tray cleanup(std::move(state));
    return tav_engine::fail(text);
  }
  // The process id in the name keeps two running copies from claiming the same name.
  state->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  state->owner_id = g_bus_own_name_on_connection(bus, state->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                 nullptr, nullptr, nullptr, nullptr);
  // State is passed without a destroy notify, because the Tray owns it.
  state->watch_id = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   watcher_appeared, nullptr, state.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Releases in reverse order of start. The name watch and ownership go first. The objects are
// unregistered next, which needs the bus. The introspection data they were built from is freed
// after that, and the bus reference is dropped last.
Tray::~Tray() {
  // A Tray whose state is already gone has nothing to release.
  if (!state_) return;
  if (state_->watch_id) g_bus_unwatch_name(state_->watch_id);
  if (state_->owner_id) g_bus_unown_name(state_->owner_id);
  if (state_->menu_id) g_dbus_connection_unregister_object(state_->bus, state_->menu_id);
  if (state_->item_id) g_dbus_connection_unregister_object(state_->bus, state_->item_id);
  if (state_->node) g_dbus_node_info_unref(state_->node);
  if (state_->bus) g_object_unref(state_->bus);
}

}  // namespace tav::shell
