#pragma once

// How the web view draws when the machine has no GPU.

#include <filesystem>

namespace tolvan::shell {

// Whether `dri_dir` holds a render node (renderD*) this process may open.
bool gpu_render_node_usable(const std::filesystem::path& dri_dir);

// Without a render node the web view's DMA-BUF renderer has no GPU to hand
// buffers to and falls back to a path that shows the first frame seconds
// after the page is laid out; the older compositing path draws it at once.
// Turns the DMA-BUF renderer off then, unless the environment already says
// what to do. Call before any thread starts (it changes the environment).
void choose_web_renderer(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace tolvan::shell
