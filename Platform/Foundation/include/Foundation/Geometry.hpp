// Points, sizes and rectangles in points, as windows and views use them: 64-bit floats, origin at the bottom
// left, y growing upwards. Plain values; nothing is checked (a size may be zero, negative or not finite).
#pragma once

namespace platform::foundation {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;
    friend bool operator==(const Rect&, const Rect&) = default;

    double minX() const noexcept { return origin.x; }
    double minY() const noexcept { return origin.y; }
    double maxX() const noexcept { return origin.x + size.width; }
    double maxY() const noexcept { return origin.y + size.height; }
};

constexpr Rect makeRect(double x, double y, double width, double height) noexcept {
    return Rect{{x, y}, {width, height}};
}

}  // namespace platform::foundation
