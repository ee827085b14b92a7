#include "entry/tray/appindicator_platform.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace lumora::entry::tray {
namespace {

namespace fs = std::filesystem;

// Written whole under a temporary name, then renamed: a reader never sees
// part of an icon.
bool WriteIconFile(const fs::path& path, std::string_view png) {
  const fs::path partial = path.string() + ".part";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < png.size()) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(partial.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
    ::unlink(partial.c_str());
    return false;
  }
  return true;
}

// Menu labels are read with mnemonics (by GTK and by the desktop's menu
// host alike): an underscore of the text is doubled to stay one.
std::string MenuLabel(std::string_view text) {
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

fs::path MakeIconDirectory(fs::path parent) {
  if (parent.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    parent = (runtime != nullptr && *runtime == '/' && fs::is_directory(runtime, ec))
                 ? fs::path(runtime)
                 : fs::temp_directory_path(ec);
  }
  std::string pattern = (parent / std::string(kIconDirPattern)).string();
  // mkdtemp makes the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return fs::path(pattern);
}

}  // namespace

struct AppIndicatorPlatform::Impl {
  struct ItemState {
    ItemId parent = 0;
    std::string title;
    std::string tooltip;
    bool hidden = false;
    bool disabled = false;
  };
  struct ClickTarget {
    Impl* impl;
    ItemId item;
  };

  std::string id;
  fs::path iconDir;

  mutable std::mutex mu;
  // Guarded by mu.
  ItemId next = 1;
  std::map<ItemId, ItemState> items;
  std::map<ItemId, std::function<void()>> handlers;
  std::string tooltip;
  std::string iconName;
  int iconSerial = 0;
  std::deque<std::function<void()>> pending;
  bool attached = false;  // the loop drains `pending`
  bool ended = false;
  bool quitRequested = false;
  guint drainSource = 0;

  // The loop thread's.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<ItemId, GtkWidget*> widgets;
  std::map<ItemId, GtkWidget*> submenus;
  std::deque<ClickTarget> clickTargets;

  // Queues `op` for the loop's thread.
  void Post(std::function<void()> op) {
    std::lock_guard lock(mu);
    if (ended) return;
    pending.push_back(std::move(op));
    if (attached && drainSource == 0) drainSource = g_idle_add(&Impl::DrainSource, this);
  }

  static gboolean DrainSource(gpointer data) {
    static_cast<Impl*>(data)->Drain();
    return G_SOURCE_REMOVE;
  }

  void Drain() {
    for (;;) {
      std::function<void()> op;
      {
        std::lock_guard lock(mu);
        if (pending.empty()) {
          drainSource = 0;
          return;
        }
        op = std::move(pending.front());
        pending.pop_front();
      }
      op();
    }
  }

  static void OnActivate(GtkMenuItem*, gpointer data) {
    const auto* target = static_cast<const ClickTarget*>(data);
    std::function<void()> handler;
    {
      std::lock_guard lock(target->impl->mu);
      auto it = target->impl->handlers.find(target->item);
      if (it == target->impl->handlers.end()) return;
      handler = it->second;
    }
    handler();
  }

  GtkWidget* Widget(ItemId item) const {
    auto it = widgets.find(item);
    return it == widgets.end() ? nullptr : it->second;
  }

  // On the loop's thread.
  void CreateItem(ItemId item, ItemId parent, const std::string& title, const std::string& tooltip) {
    GtkWidget* container = menu;
    if (parent != 0) {
      GtkWidget* parentWidget = Widget(parent);
      if (parentWidget == nullptr) return;
      auto it = submenus.find(parent);
      if (it == submenus.end()) {
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(parentWidget), sub);
        it = submenus.emplace(parent, sub).first;
      }
      container = it->second;
    }
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(MenuLabel(title).c_str());
    if (!tooltip.empty()) gtk_widget_set_tooltip_text(widget, tooltip.c_str());
    clickTargets.push_back(ClickTarget{this, item});
    g_signal_connect(widget, "activate", G_CALLBACK(&Impl::OnActivate), &clickTargets.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(container), widget);
    gtk_widget_show(widget);
    widgets.emplace(item, widget);
  }

  ItemId Add(ItemId parent, std::string_view title, std::string_view tooltip) {
    ItemId item = 0;
    {
      std::lock_guard lock(mu);
      item = next++;
      items[item] = ItemState{.parent = parent, .title = std::string(title), .tooltip = std::string(tooltip)};
    }
    Post([this, item, parent, t = std::string(title), tip = std::string(tooltip)] {
      CreateItem(item, parent, t, tip);
    });
    return item;
  }

  void Change(ItemId item, const std::function<void(ItemState&)>& change,
              std::function<void(GtkWidget*)> apply) {
    {
      std::lock_guard lock(mu);
      auto it = items.find(item);
      if (it == items.end()) return;
      change(it->second);
    }
    Post([this, item, apply = std::move(apply)] {
      if (GtkWidget* w = Widget(item)) apply(w);
    });
  }

  void SetIconFile(std::string_view png) {
    if (iconDir.empty()) return;
    std::string name;
    std::string stale;
    {
      std::lock_guard lock(mu);
      const int serial = ++iconSerial;
      name = "icon-" + std::to_string(serial);
      // The one before the current icon may still be read by the desktop.
      if (serial > 2) stale = "icon-" + std::to_string(serial - 2) + ".png";
    }
    if (!WriteIconFile(iconDir / (name + ".png"), png)) return;
    if (!stale.empty()) ::unlink((iconDir / stale).c_str());
    {
      std::lock_guard lock(mu);
      iconName = name;
    }
    Post([this, name] {
      if (indicator != nullptr) app_indicator_set_icon_full(indicator, name.c_str(), name.c_str());
    });
  }

  void Teardown() {
    {
      std::lock_guard lock(mu);
      ended = true;
      pending.clear();
      if (drainSource != 0) g_source_remove(drainSource);
      drainSource = 0;
      attached = false;
    }
    if (indicator != nullptr) g_object_unref(indicator);
    indicator = nullptr;
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    menu = nullptr;
    widgets.clear();
    submenus.clear();
  }
};

AppIndicatorPlatform::AppIndicatorPlatform(std::string id, fs::path iconParent)
    : impl_(std::make_unique<Impl>()) {
  impl_->id = std::move(id);
  impl_->iconDir = MakeIconDirectory(std::move(iconParent));
}

AppIndicatorPlatform::~AppIndicatorPlatform() {
  if (!impl_->iconDir.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->iconDir, ec);
  }
}

void AppIndicatorPlatform::SetIcon(std::string_view png) { impl_->SetIconFile(png); }
// A status-notifier host has no template icons: the icon is set as it is.
void AppIndicatorPlatform::SetTemplateIcon(std::string_view png) { impl_->SetIconFile(png); }

void AppIndicatorPlatform::SetTitle(std::string_view title) {
  impl_->Post([impl = impl_.get(), t = std::string(title)] {
    if (impl->indicator != nullptr) app_indicator_set_title(impl->indicator, t.c_str());
  });
}

void AppIndicatorPlatform::SetTooltip(std::string_view tooltip) {
  std::lock_guard lock(impl_->mu);
  impl_->tooltip = std::string(tooltip);
}

std::string AppIndicatorPlatform::Tooltip() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tooltip;
}

fs::path AppIndicatorPlatform::IconDirectory() const { return impl_->iconDir; }

ItemId AppIndicatorPlatform::AddMenuItem(std::string_view title, std::string_view tooltip) {
  return impl_->Add(0, title, tooltip);
}

void AppIndicatorPlatform::AddSeparator() {
  impl_->Post([impl = impl_.get()] {
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), separator);
    gtk_widget_show(separator);
  });
}

ItemId AppIndicatorPlatform::AddSubMenuItem(ItemId parent, std::string_view title, std::string_view tooltip) {
  return impl_->Add(parent, title, tooltip);
}

void AppIndicatorPlatform::Hide(ItemId item) {
  impl_->Change(
      item, [](Impl::ItemState& s) { s.hidden = true; }, [](GtkWidget* w) { gtk_widget_hide(w); });
}

void AppIndicatorPlatform::Show(ItemId item) {
  impl_->Change(
      item, [](Impl::ItemState& s) { s.hidden = false; }, [](GtkWidget* w) { gtk_widget_show(w); });
}

void AppIndicatorPlatform::Enable(ItemId item) {
  impl_->Change(
      item, [](Impl::ItemState& s) { s.disabled = false; },
      [](GtkWidget* w) { gtk_widget_set_sensitive(w, TRUE); });
}

void AppIndicatorPlatform::Disable(ItemId item) {
  impl_->Change(
      item, [](Impl::ItemState& s) { s.disabled = true; },
      [](GtkWidget* w) { gtk_widget_set_sensitive(w, FALSE); });
}

bool AppIndicatorPlatform::Disabled(ItemId item) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->items.find(item);
  return it != impl_->items.end() && it->second.disabled;
}

void AppIndicatorPlatform::SetItemTitle(ItemId item, std::string_view title) {
  impl_->Change(
      item, [&](Impl::ItemState& s) { s.title = std::string(title); },
      [t = MenuLabel(title)](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), t.c_str()); });
}

void AppIndicatorPlatform::SetItemTooltip(ItemId item, std::string_view tooltip) {
  impl_->Change(
      item, [&](Impl::ItemState& s) { s.tooltip = std::string(tooltip); },
      [t = std::string(tooltip)](GtkWidget* w) {
        gtk_widget_set_tooltip_text(w, t.empty() ? nullptr : t.c_str());
      });
}

void AppIndicatorPlatform::OnClicked(ItemId item, std::function<void()> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[item] = std::move(handler);
}

Status AppIndicatorPlatform::Run(std::function<void()> ready) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ended || impl_->attached) return Fail(std::string(kErrLoopRan));
  }
  // The process's locale stays the C locale: GTK would otherwise switch
  // number formatting and parsing for every thread to the user's.
  gtk_disable_setlocale();
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::lock_guard lock(impl_->mu);
    impl_->ended = true;
    impl_->pending.clear();
    return Fail(std::string(kErrNoDisplay));
  }
  std::string iconName;
  {
    std::lock_guard lock(impl_->mu);
    iconName = impl_->iconName;
  }
  impl_->indicator =
      app_indicator_new(impl_->id.c_str(), iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->iconDir.empty()) app_indicator_set_icon_theme_path(impl_->indicator, impl_->iconDir.c_str());
  impl_->menu = gtk_menu_new();
  // Held by us as well as by the indicator, destroyed in Teardown.
  g_object_ref_sink(impl_->menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);

  impl_->Drain();
  {
    std::lock_guard lock(impl_->mu);
    impl_->attached = true;
    if (!impl_->pending.empty() && impl_->drainSource == 0) {
      impl_->drainSource = g_idle_add(&Impl::DrainSource, impl_.get());
    }
  }
  if (ready) ready();
  bool quit = false;
  {
    std::lock_guard lock(impl_->mu);
    quit = impl_->quitRequested;
  }
  if (!quit) gtk_main();
  impl_->Teardown();
  return Ok();
}

void AppIndicatorPlatform::Quit() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->quitRequested = true;
  }
  impl_->Post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace lumora::entry::tray
