#pragma once

// How the web view draws when the machine has no GPU.

#include <filesystem>

namespace tolvan::shell {

// Whether `dri_dir` holds a render node (renderD*) this process may open.
bool gpu_render_node_usable(const std::filesystem::path& dri_dir);

// Without a render node the web view's DMA-BUF renderer has no GPU to hand
// buffers to and falls back to a path that shows the first frame seconds
// after the page is laid out; the older compositing path draws it at once.
// Turns the DMA-BUF renderer off then, and, where the window goes through X11
// (it draws nothing with GL there), the toolkit's own GL probe, unless the
// environment already says what to do. Answers whether GL is drawn by the
// processor and the window goes through X11: then the GL drivers may be kept
// out of this process (below). On Wayland the window's own drawing may need
// GL, so nothing more is changed there. Call before any thread starts (it
// changes the environment).
bool choose_web_renderer(const std::filesystem::path& dri_dir = "/dev/dri");

// Whether the toolkit will open its window through X11: GDK_BACKEND names it
// first, or is unset and no Wayland display is named while an X display is.
bool window_goes_through_x11();

// For a machine without a render node: the view asks EGL in this process only
// which device the page should draw on, and that question alone loads the
// software rasteriser and its compiler library (~9 MiB of private relocated
// pages and a good part of the start-up). EGL here is settled with no driver
// before anything asks; the page's own process still gets every driver (the
// variable used for that is gone again on return). A value the player set in
// `__EGL_VENDOR_LIBRARY_FILENAMES` is left alone. Call before any thread starts.
void keep_gl_drivers_out_of_window_process();

}  // namespace tolvan::shell
