// The Python face of a collection handle: the engine handle, nothing more.
#pragma once

#include "tesk/engine/db/handle.h"

namespace tesk::py_api {

struct PyCollection {
  engine::CollectionHandle h;
};

}  // namespace tesk::py_api
