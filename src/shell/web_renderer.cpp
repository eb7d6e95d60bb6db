/*
 * Chooses the web view's rendering path from the GPU nodes and display settings it finds, and
 * settles the EGL dispatcher without drivers. Both work through environment variables of the whole
 * process, so they must run before the libraries read them.
 */
#include "shell/web_renderer.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace tolvan::shell {
namespace {

constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr int kEglExtensions = 0x3055;  // EGL_EXTENSIONS

}  // namespace

bool gpu_render_node_usable(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    // A missing or unreadable directory sets ec, which ends the loop and reports no usable node.
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

bool window_goes_through_x11() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value ? std::optional<std::string_view>(value) : std::nullopt;
    };
    // The first backend listed decides: "x11,wayland" gives true, "wayland,x11" false. Unset,
    // empty or "*" falls back to the display variables.
    if (const auto backend = set("GDK_BACKEND"); backend && *backend != "*") return backend->starts_with("x11");
    return !set("WAYLAND_DISPLAY") && set("DISPLAY");
}

bool choose_web_renderer(const std::filesystem::path& dri_dir) {
    // Values the user has already set survive below, because setenv is told not to overwrite.
    if (gpu_render_node_usable(dri_dir)) return false;
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!window_goes_through_x11()) return false;
    ::setenv("GDK_GL", "disable", 0);
    return true;
}

void keep_gl_drivers_out_of_window_process() {
    // A driver list that is already set is left untouched.
    if (std::getenv(kEglVendorFiles)) return;
    // The EGL dispatcher reads its list of drivers once, at its first call:
    // that call is made here with an empty list.
    ::setenv(kEglVendorFiles, "/dev/null", 1);
    if (void* egl = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL)) {
        using QueryString = const char* (*)(void*, int);
        // Querying extensions with a null display needs no initialised display.
        if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString")))
            (void)query(nullptr, kEglExtensions);
        // Kept loaded: the dispatcher's settled state lives in it.
    }
    ::unsetenv(kEglVendorFiles);
}

}  // namespace tolvan::shell
