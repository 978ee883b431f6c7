// A sideways include: json and platform share a layer.

#include "platform/files.hpp"
