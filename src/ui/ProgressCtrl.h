// The progress bar (control 1001) with the progress-bar control's rules: a position outside the
// range is clamped into it, and an empty range (0..0) shows an empty bar rather than Qt's busy
// animation.
#pragma once

#include <QProgressBar>

class CProgressCtrl : public QProgressBar {
  public:
    explicit CProgressCtrl(QWidget* parent = nullptr);

    // PBM_SETRANGE32 and PBM_SETPOS.
    void SetRange32(int lower, int upper);
    void SetPos(int pos);

    int GetPos() const { return m_pos; }
    int GetRangeLower() const { return m_lower; }
    int GetRangeUpper() const { return m_upper; }

  private:
    void Show();

    // The control starts with the range 0..100 at position 0.
    int m_lower = 0;
    int m_upper = 100;
    int m_pos = 0;
};
