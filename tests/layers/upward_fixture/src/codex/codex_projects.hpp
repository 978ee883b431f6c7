#pragma once
// Stands above workspace in the layer order.
