// Deep copies of pipeline descriptions. A copy may be freed by another module of the
// framework (the leader at destroy time), so the array and everything it owns come from
// the process heap.
#pragma once

#include <cstdint>

#include "base/vector.h"
#include "host/structs.h"

namespace talvex::utils::pipeline {

// A copy of `count` subobjects whose entries point at data of their own: shader
// descriptions with their code, entry point and specialization constants, the elements of
// the state subobjects. Types it does not know get a null data pointer. Throws
// std::bad_alloc, having freed what it made, when the heap has no room.
base::Vector<reshade::api::pipeline_subobject> CloneSubobjects(const reshade::api::pipeline_subobject* subobjects,
                                                               std::uint32_t count);

// Frees what the entries of a copy own and nulls their data pointers, so that a second
// call frees nothing. The array itself stays its owner's.
void DestroySubobjects(reshade::api::pipeline_subobject* subobjects, std::uint64_t count) noexcept;

}  // namespace talvex::utils::pipeline
