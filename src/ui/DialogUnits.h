// Dialog units: the dialog's layout is given in units of its font, a quarter of the font's average
// character width across and an eighth of its height down, so the layout grows with the font.
#pragma once

#include <QFont>
#include <QRect>

struct DialogBaseUnits {
    int cx = 0;  // average width of a character, in pixels
    int cy = 0;  // height of a line, in pixels
};

// a * b / c rounded half away from zero, as the conversion from dialog units rounds.
int MulDiv(int a, int b, int c);

// The base units of `font`: the width of the 52 letters A-Z a-z averaged and rounded the way
// Windows does for a dialog font, and the font's line height.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// The dialog font: the desktop's sans-serif family at 8 points for `logicalDpi` (11 px at 96 dpi).
QFont DialogFont(int logicalDpi);

// Pixels from dialog units; each of x, y, width and height is converted on its own.
QRect MapDialogRect(const QRect& units, DialogBaseUnits base);
