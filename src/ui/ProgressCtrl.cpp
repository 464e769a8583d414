/*
 * Holds range and position in its own members and pushes both to Qt through Show after each
 * change.
 */
#include "ui/ProgressCtrl.h"

#include <algorithm>

CProgressCtrl::CProgressCtrl(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    Show();
}

void CProgressCtrl::SetRange32(int lower, int upper) {
    m_lower = lower;
    m_upper = upper;
    // std::clamp needs low <= high: for a range 5..2 both bounds become 5.
    m_pos = std::clamp(m_pos, m_lower, std::max(m_lower, m_upper));
    Show();
}

void CProgressCtrl::SetPos(int pos) {
    m_pos = std::clamp(pos, m_lower, std::max(m_lower, m_upper));
    Show();
}

void CProgressCtrl::Show() {
    if (m_upper <= m_lower) {
        setRange(0, 1);
        setValue(0);
        return;
    }
    setRange(m_lower, m_upper);
    setValue(m_pos);
}
