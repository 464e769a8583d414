// The file field (control 1003): an edit field with a browse button at its right end that also
// takes a file dropped onto it, and its subclass whose browse button the dialog handles (an open
// or a save dialog, by mode).
#pragma once

#include <QLineEdit>
#include <QString>
#include <functional>

class QToolButton;
class IUiServices;

// The edit-browse control. Its own browse action is an open dialog for an existing file with the
// filter and default extension given to EnableFileBrowseButton.
class CMFCEditBrowseCtrl : public QLineEdit {
  public:
    explicit CMFCEditBrowseCtrl(QWidget* parent = nullptr);
    ~CMFCEditBrowseCtrl() override;

    // `filter` in the "Name|pattern|...||" form; `defaultExt` without dot.
    void EnableFileBrowseButton(const QString& defaultExt, const QString& filter);
    void SetUiServices(IUiServices* services) { m_services = services; }

    QToolButton* BrowseButton() const { return m_button; }

    // Runs when the browse button is pressed.
    virtual void OnBrowse();

  protected:
    IUiServices& Services() const;
    const QString& Filter() const { return m_filter; }
    QString DefaultSuffix() const;

    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    QToolButton* m_button = nullptr;
    IUiServices* m_services = nullptr;
    QString m_defaultExt;
    QString m_filter;
};

class CBrowseSaveCtrl : public CMFCEditBrowseCtrl {
  public:
    using CMFCEditBrowseCtrl::CMFCEditBrowseCtrl;
    ~CBrowseSaveCtrl() override;

    // What the browse button does: the dialog decides whether it opens a file to read or asks
    // for one to create. Without a handler, the base's open dialog.
    void SetBrowseHandler(std::function<void()> handler) { m_onBrowse = std::move(handler); }
    void OnBrowse() override;

  private:
    std::function<void()> m_onBrowse;
};

// "IMG files|*.img|ISO files|*.iso|All Files|*.*||" in Qt's form:
// "IMG files (*.img);;ISO files (*.iso);;All Files (*)". A pattern list "a;b" becomes "a b", and
// "*.*" becomes "*" so that it matches names without a dot too, as it does on Windows.
QString QtFilterFromMfc(const QString& filter);
