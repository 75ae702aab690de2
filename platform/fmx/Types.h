// Value types shared by the controls: colours, points, rectangles, mouse and key state.
#pragma once

#include <cstdint>

using WORD = std::uint16_t;

namespace System {
using WideChar = char16_t;
}

using TAlphaColor = std::uint32_t;

namespace TAlphaColors {
// Colours are 32 bits with alpha in the top byte, so Null is fully transparent.
constexpr TAlphaColor Null = 0x00000000;
constexpr TAlphaColor Black = 0xFF000000;
constexpr TAlphaColor White = 0xFFFFFFFF;
constexpr TAlphaColor Slategray = 0xFF708090;
constexpr TAlphaColor Darkgray = 0xFFA9A9A9;
}  // namespace TAlphaColors

struct TPointF {
    float X = 0;
    float Y = 0;
};

struct TRectF {
    float Left = 0;
    float Top = 0;
    float Right = 0;
    float Bottom = 0;
    TRectF() = default;
    // The corners are stored as given, with no reordering, so Right less than Left gives a
    // negative Width.
    TRectF(float L, float T, float R, float B) : Left(L), Top(T), Right(R), Bottom(B) {}
    float Width() const { return Right - Left; }
    float Height() const { return Bottom - Top; }
};

enum class TMouseButton { mbLeft, mbRight, mbMiddle };

// Each item is a distinct bit, so a set can hold any combination of them.
enum TShiftStateItem : unsigned {
    ssShift = 1u << 0,
    ssAlt = 1u << 1,
    ssCtrl = 1u << 2,
    ssLeft = 1u << 3,
    ssRight = 1u << 4,
    ssMiddle = 1u << 5,
    ssDouble = 1u << 6,
};

// A set of TShiftStateItem.
class TShiftState {
public:
    TShiftState() = default;
    // The bits are kept as given, including any outside the named items.
    explicit TShiftState(unsigned Bits) : FBits(Bits) {}
    bool Contains(TShiftStateItem Item) const { return (FBits & Item) != 0; }
    // Returns itself so that adds chain: TShiftState() << ssShift << ssCtrl has Bits 5.
    TShiftState& operator<<(TShiftStateItem Item)
    {
        FBits |= Item;
        return *this;
    }
    unsigned Bits() const { return FBits; }
    // Two states are equal only when all their bits match.
    bool operator==(const TShiftState& Other) const { return FBits == Other.FBits; }

private:
    unsigned FBits = 0;
};

// Virtual-key codes that key handlers look at.
constexpr WORD vkBack = 0x08;
constexpr WORD vkTab = 0x09;
constexpr WORD vkReturn = 0x0D;
constexpr WORD vkShift = 0x10;
constexpr WORD vkControl = 0x11;
constexpr WORD vkMenu = 0x12;
constexpr WORD vkEscape = 0x1B;
constexpr WORD vkSpace = 0x20;
constexpr WORD vkLeft = 0x25;
constexpr WORD vkUp = 0x26;
constexpr WORD vkRight = 0x27;
constexpr WORD vkDown = 0x28;
constexpr WORD vkDelete = 0x2E;
constexpr WORD vk0 = 0x30;
constexpr WORD vkA = 0x41;
constexpr WORD vkNumpad0 = 0x60;

enum class TTextAlign { Center, Leading, Trailing };

enum class TAlignLayout { None, Client, Contents };
