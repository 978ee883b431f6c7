#pragma once
// The lowest layer.
