#include "shell/web_renderer.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tolvan::shell {

bool gpu_render_node_usable(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

void choose_web_renderer(const std::filesystem::path& dri_dir) {
    if (!gpu_render_node_usable(dri_dir)) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace tolvan::shell
