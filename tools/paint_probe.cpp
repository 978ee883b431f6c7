// Starts a program and reports how long it takes until its page is drawn: the
// screen is read every few milliseconds until a pixel of the page's text
// colour (a light blue, #d6e8ff) appears; the toolkit's grey or white
// window background does not count. Only the middle of the screen is read,
// where both measured pages put their text, so that the reading itself does
// not keep the X server busy. Prints "painted_ms <ms> pid <pid>" and leaves the program
// running; bench/gtk_shell.mjs measures the rest.
//
// usage: velka_paint_probe <program> [args…]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [args…]\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    std::perror("spawn");
    return 2;
  }
  for (;;) {
    int w = std::min(480, attributes.width), h = std::min(240, attributes.height);
    XImage* image =
        XGetImage(display, root, (attributes.width - w) / 2, (attributes.height - h) / 2,
                  static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    bool painted = false;
    if (image != nullptr) {
      for (int y = 0; y < image->height && !painted; ++y) {
        for (int x = 0; x < image->width; ++x) {
          unsigned long p = XGetPixel(image, x, y);
          int r = static_cast<int>((p >> 16) & 255), b = static_cast<int>(p & 255);
          if (b >= 200 && b - r >= 30) {
            painted = true;
            break;
          }
        }
      }
      XDestroyImage(image);
    }
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (painted) {
      std::printf("painted_ms %.1f pid %d\n", ms, static_cast<int>(pid));
      return 0;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid || ms > 30000) {
      std::printf("painted_ms none pid %d\n", static_cast<int>(pid));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
