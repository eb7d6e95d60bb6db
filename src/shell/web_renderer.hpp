#pragma once

// How the web view draws when the machine has no GPU.

#include <filesystem>

namespace tolvan::shell {

// Whether `dri_dir` holds a render node (renderD*) this process may open.
bool gpu_render_node_usable(const std::filesystem::path& dri_dir);

// Without a render node the web view's DMA-BUF renderer has no GPU to hand
// buffers to and falls back to a path that shows the first frame seconds
// after the page is laid out; the older compositing path draws it at once.
// Turns the DMA-BUF renderer off then, and the toolkit's own GL probe (the
// window draws nothing with GL itself), unless the environment already says
// what to do. Answers whether the machine has no render node, so GL is drawn
// by the processor. Call before any thread starts (it changes the environment).
bool choose_web_renderer(const std::filesystem::path& dri_dir = "/dev/dri");

// For a machine without a render node: the view asks EGL in this process only
// which device the page should draw on, and that question alone loads the
// software rasteriser and its compiler library (~9 MiB of private relocated
// pages and a good part of the start-up). EGL here is settled with no driver
// before anything asks; the page's own process still gets every driver (the
// variable used for that is gone again on return). A value the player set in
// `__EGL_VENDOR_LIBRARY_FILENAMES` is left alone. Call before any thread starts.
void keep_gl_drivers_out_of_window_process();

}  // namespace tolvan::shell
