// Starts a program and reports how long it takes until its page is drawn:
// the program's top-level window (found by its _NET_WM_PID) is read every few
// milliseconds, and the page counts as drawn at the first capture in which
// some pixel anywhere in the window differs from what the toolkit shows
// before the page: the unpainted window (black under Xvfb) and the window
// backgrounds given with --background (the toolkit's default one, and the
// one the program asks for). The same rule holds for every program measured,
// so the figures compare. The window is read through shared memory once a
// display frame, so the reading itself hardly keeps the X server busy. Prints
// "painted_ms <ms> pid <pid> spawned_epoch_ms <ms since 1970>" and leaves the
// program running; bench/gtk_shell.mjs measures the rest. With --iconify it
// only asks the window manager to minimise the window of a running program.
//
// usage: velka_paint_probe [--background RRGGBB]… <program> [args…]
//        velka_paint_probe --iconify <pid>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The top-level client window of `pid`, as the window manager lists it.
Window window_of(Display* display, pid_t pid) {
  Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", True);
  Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (client_list == None || wm_pid == None) return None;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 4096, False,
                         XA_WINDOW, &type, &format, &count, &rest, &data) != Success ||
      data == nullptr) {
    return None;
  }
  Window found = None;
  auto* windows = reinterpret_cast<Window*>(data);
  for (unsigned long i = 0; i < count && found == None; ++i) {
    unsigned char* value = nullptr;
    unsigned long n = 0;
    if (XGetWindowProperty(display, windows[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &n, &rest, &value) == Success &&
        value != nullptr) {
      if (n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
        found = windows[i];
      }
      XFree(value);
    }
  }
  XFree(data);
  return found;
}

// A capture of one window through a shared-memory image of its size.
class Capture {
 public:
  Capture(Display* display, Window window, int width, int height)
      : display_(display), window_(window) {
    image_ = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                             static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))),
                             ZPixmap, nullptr, &info_, static_cast<unsigned>(width),
                             static_cast<unsigned>(height));
    if (image_ == nullptr) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height,
                         IPC_CREAT | 0600);
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    attached_ = XShmAttach(display, &info_) != 0;
    shmctl(info_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
  }
  ~Capture() {
    if (attached_) XShmDetach(display_, &info_);
    if (image_ != nullptr) {
      if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool ok() const { return attached_; }

  // True when some pixel is none of the background colours.
  bool differs(const std::vector<unsigned long>& backgrounds) {
    if (!XShmGetImage(display_, window_, image_, 0, 0, AllPlanes)) return false;
    for (int y = 0; y < image_->height; ++y) {
      const auto* row =
          reinterpret_cast<const uint32_t*>(image_->data + y * image_->bytes_per_line);
      for (int x = 0; x < image_->width; ++x) {
        unsigned long p = row[x] & 0xffffffu;
        bool background = false;
        for (unsigned long b : backgrounds) background = background || p == b;
        if (!background) return true;
      }
    }
    return false;
  }

 private:
  Display* display_;
  Window window_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned long> backgrounds{0x000000};
  int first = 1;
  while (first + 1 < argc && std::strcmp(argv[first], "--background") == 0) {
    backgrounds.push_back(std::strtoul(argv[first + 1], nullptr, 16) & 0xffffffu);
    first += 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--background RRGGBB]… <program> [args…]\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || !XShmQueryExtension(display) ||
      DefaultDepth(display, DefaultScreen(display)) < 24) {
    std::fprintf(stderr, "no display with shared memory images and 24-bit colour\n");
    return 2;
  }
  // A window that goes away between two requests is simply looked up again.
  XSetErrorHandler(ignore_errors);
  if (std::strcmp(argv[first], "--iconify") == 0 && first + 1 < argc) {
    Window window = window_of(display, static_cast<pid_t>(std::atoi(argv[first + 1])));
    if (window == None) return 1;
    XIconifyWindow(display, window, DefaultScreen(display));
    XSync(display, False);
    return 0;
  }
  auto start = std::chrono::steady_clock::now();
  auto epoch =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[first], nullptr, nullptr, argv + first, environ) != 0) {
    std::perror("spawn");
    return 2;
  }
  auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  auto report = [&](const char* ms) {
    std::printf("painted_ms %s pid %d spawned_epoch_ms %.1f\n", ms, static_cast<int>(pid), epoch);
  };
  Window window = None;
  int width = 0, height = 0;
  std::unique_ptr<Capture> capture;
  for (;;) {
    if (window == None) window = window_of(display, pid);
    if (window != None) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, window, &attributes) == 0) {
        window = None;
        capture.reset();
      } else if (attributes.map_state == IsViewable) {
        // A fullscreen request resizes the window after it appears.
        if (capture == nullptr || attributes.width != width || attributes.height != height) {
          width = attributes.width;
          height = attributes.height;
          capture = std::make_unique<Capture>(display, window, width, height);
        }
        if (capture->ok() && capture->differs(backgrounds)) {
          char ms[32];
          std::snprintf(ms, sizeof ms, "%.1f", elapsed());
          report(ms);
          return 0;
        }
      }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid || elapsed() > 30000) {
      report("none");
      return 1;
    }
    // One display frame: often enough for the figure, rarely enough that the
    // copies do not hold up the X server that the measured program draws through.
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}
