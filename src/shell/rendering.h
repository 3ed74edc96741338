// How the web views paint, chosen before WebKit starts.
#pragma once

#include <filesystem>
#include <functional>
#include <utility>

namespace shell {

// The variables through which a user (or a developer) picks WebKit's rendering path. While
// any of them is set, the shell leaves the choice to them.
inline constexpr const char* kRenderingVariables[] = {
    "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_SKIA_CPU_PAINTING_THREADS", "WEBKIT_SKIA_GPU_PAINTING_THREADS",
    "WEBKIT_DISABLE_COMPOSITING_MODE",  "WEBKIT_FORCE_COMPOSITING_MODE",    "WEBKIT_DISABLE_DMABUF_RENDERER",
};

// Whether `dri_dir` holds a hardware render node (renderD*).
bool has_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

// Whether the views should paint on the CPU: without a render node, GL is Mesa's software
// rasteriser, which first compiles every shader the page needs, and Skia's CPU raster is
// sooner and paints the same. `getenv` answers for the variables above.
bool prefer_cpu_rendering(bool render_node, const std::function<const char*(const char*)>& getenv);

// What painting on the CPU sets: Skia's CPU raster, and no compositing of layers. Layers
// would still be composited through GL, that is by Mesa's rasteriser on a thread per core for
// every frame of the whole view, which took half the web process's CPU time while a list
// scrolled and slowed the other threads of a busy machine along with it.
inline constexpr std::pair<const char*, const char*> kCpuRendering[] = {
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
};

// Sets the variables of `kCpuRendering` when `prefer_cpu_rendering` says so. Call it before
// any thread starts and before WebKit is first used (its web processes inherit the setting).
void choose_rendering();

}  // namespace shell
