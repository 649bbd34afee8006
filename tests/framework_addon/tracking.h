// The fixture's tracking paths, switched on by `tracking=1` in its configuration section:
// the pipeline tracker with a function of the fixture in each of its six lists, and the
// pipeline-layout and descriptor-table trackers with the fixture's layout handler.
#pragma once

#include "platform/windows.h"

namespace talvex::framework_fixture {

// Reason 1: shader hashing on, then PipelineUtil attached. Reason 0: PipelineUtil detached.
void AttachPipelineTracking(DWORD reason);
// Adds the fixture's six pipeline functions to PipelineUtil's lists, or removes them.
void ListPipelineFunctions(bool add);
// PipelineLayoutUtil and DescriptorTableUtil with the fixture's init_pipeline_layout
// handler: attached with reason 1, detached with 0.
void AttachLayoutTracking(DWORD reason);

}  // namespace talvex::framework_fixture
