// The proxy pass run by a test: the test builds and owns the pass record (whose layout both
// sides share) and the fixture runs the pass's code on it, inside the framework that tracks
// the test's device, so that the pass finds its back buffers' records.
#include <exception>
#include <string_view>

#include "frame/log.h"
#include "platform/windows.h"
#include "utils/draw/draw.h"
#include "utils/resource/cloning/cloning.h"

// op "render": Render(swapchain, queue, source); "draw": Draw(queue's immediate list, queue);
// "destroy": DestroyObjects(device); "clone": the clone of *source, made as the game's first
// use of a resource with a clone target makes it (no pass needed). 1 when the call returned
// true or made a clone (always for "destroy").
extern "C" TALVEX_EXPORT int TalvexFixtureProxyPass(
    const char* op, talvex::utils::draw::SwapchainProxyPass* pass, reshade::api::swapchain* swapchain,
    reshade::api::command_queue* queue, const reshade::api::resource* source, reshade::api::device* device) {
  if (op == nullptr) return 0;
  try {
    const std::string_view what(op);
    if (what == "clone")
      return source != nullptr && talvex::utils::resource::cloning::CloneResource(*source).handle != 0 ? 1
                                                                                                       : 0;
    if (pass == nullptr) return 0;
    if (what == "render") return pass->Render(swapchain, queue, source) ? 1 : 0;
    if (what == "draw")
      return pass->Draw(queue != nullptr ? queue->get_immediate_command_list() : nullptr, queue) ? 1 : 0;
    if (what == "destroy") {
      pass->DestroyObjects(device);
      return 1;
    }
  } catch (const std::exception& e) {
    talvex::Log(talvex::LogLevel::error) << "framework_fixture::TalvexFixtureProxyPass(" << e.what() << ")";
  }
  return 0;
}
