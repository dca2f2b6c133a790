// The border characters of the two frame line styles, in code page 437.
#pragma once

#include <array>
#include <cstdint>

namespace loopbak {

// One style's border characters.
struct FrameStyle {
  uint8_t horizontal, bottomLeft, bottomRight, topLeft, topRight, vertical;
};

// Style value 1.
inline constexpr FrameStyle kSingleFrame = {0xC4, 0xC0, 0xD9, 0xDA, 0xBF, 0xB3};
// Any other style value.
inline constexpr FrameStyle kDoubleFrame = {0xCD, 0xC8, 0xBC, 0xC9, 0xBB, 0xBA};

}  // namespace loopbak
