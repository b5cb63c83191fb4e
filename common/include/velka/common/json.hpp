#pragma once

// The one strict JSON reader and compact writer of the system, the generic value and the
// declarative record binder built on them.
#include "velka/common/json_reader.hpp"
#include "velka/common/json_record.hpp"
#include "velka/common/json_value.hpp"
#include "velka/common/json_writer.hpp"
