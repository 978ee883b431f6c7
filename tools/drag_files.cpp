// Drags files onto whatever lies under a screen point, as a user would from a
// file manager: a small source window offers text/uri-list, and the pointer is
// moved and clicked through the XTest extension. For the desktop shell's
// end-to-end tests.
//
// usage: velka_drag_files <to_x> <to_y> <file-uri>...
// Exits 0 when the drop was accepted.

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Carries one drag from start to exit code. The timer callback reads the target point and advances
// the step, the drag signals read the URIs and store the outcome, and main returns it. Each tick
// makes at most one pointer action and goes back to the GTK loop, which needs the turn to react to
// it. The object lives on main's stack and outlasts every callback, as they run only inside
// gtk_main.
struct Plan {
  int to_x = 0, to_y = 0;
  std::vector<std::string> uris;
  int step = 0;
  bool accepted = false;
  Display* x = nullptr;
};

void move(Plan& p, int x, int y) {
  XTestFakeMotionEvent(p.x, -1, x, y, CurrentTime);
  XFlush(p.x);
}

gboolean tick(gpointer data) {
  auto& p = *static_cast<Plan*>(data);
  // The start point is the middle of the 80x80 source window at the screen's origin.
  constexpr int kFromX = 40, kFromY = 40, kSteps = 30;
  int s = p.step++;
  if (s == 0) {
    move(p, kFromX, kFromY);
  } else if (s == 1) {
    XTestFakeButtonEvent(p.x, 1, True, CurrentTime);
    XFlush(p.x);
  } else if (s < 2 + kSteps) {
    // i runs from 1 to 30, so the last move lands exactly on the target: for to_x 340, x goes 50,
    // 60 and so on up to 340.
    int i = s - 1;
    move(p, kFromX + (p.to_x - kFromX) * i / kSteps, kFromY + (p.to_y - kFromY) * i / kSteps);
  } else if (s < 2 + kSteps + 5) {
    move(p, p.to_x + (s % 2), p.to_y);  // hovering: the target sees "over"
  } else if (s == 2 + kSteps + 5) {
    XTestFakeButtonEvent(p.x, 1, False, CurrentTime);
    XFlush(p.x);
  } else if (s > 2 + kSteps + 60) {
    // Steps 38 to 92 do nothing, which leaves about 1.1 s after the release for drag-end to
    // arrive; without it, accepted stays false.
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  Plan plan;
  plan.to_x = std::atoi(argv[1]);
  plan.to_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) plan.uris.emplace_back(argv[i]);
  plan.x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());

  // A popup bypasses the window manager, so it stays at the position tick counts on.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 80, 80);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                                  gpointer user) {
                     auto& p = *static_cast<Plan*>(user);
                     // Borrowed pointers into the plan's strings, ended by the null that GTK
                     // expects.
                     std::vector<gchar*> list;
                     for (auto& u : p.uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   &plan);
  g_signal_connect(box, "drag-end",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer user) {
                     auto& p = *static_cast<Plan*>(user);
                     p.accepted = gdk_drag_drop_succeeded(context);
                   }),
                   &plan);
  gtk_widget_show_all(window);
  // Waits 300 ms for the window to appear, then starts tick every 20 ms.
  g_timeout_add(
      300,
      [](gpointer data) -> gboolean {
        g_timeout_add(20, tick, data);
        return G_SOURCE_REMOVE;
      },
      &plan);
  gtk_main();
  return plan.accepted ? 0 : 1;
}
