// Every text the main dialog shows, in UTF-8: the controls' captions, the questions and messages,
// the file dialogs' filters and the medium list's tooltips. The Qt window and the Win32 dialog take
// them from here, so the two cannot drift apart.
#pragma once

namespace DlgText {

inline constexpr const char* kCaption = "Korvandelis Tessaroll 3.0.1";
inline constexpr const char* kIntro =
    "Mit diesem Hilfsprogramm können Sie auf einfache Weise Image-Dateien von diversen Medien "
    "erstellen, Images wiederherstellen und Medien löschen.";
inline constexpr const char* kPoweredBy = "powered by ";

// Buttons. The Cancel button doubles as Close; its caption tells which.
inline constexpr const char* kStart = "Starten";
inline constexpr const char* kClose = "Schließen";
inline constexpr const char* kCancel = "Abbrechen";
inline constexpr const char* kBrowse = "...";

// The mode buttons and the labels they switch.
inline constexpr const char* kModeWriteImage = "Schreibe Image";
inline constexpr const char* kModeBackup = "Sichere Medium";
inline constexpr const char* kModeWipe = "Bereinige Medium";
inline constexpr const char* kSourceFile = "Quelldatei:";
inline constexpr const char* kTargetFile = "Ziel Datei:";
// The label's text in the resource and in wipe mode has a hyphen; write mode's has none.
inline constexpr const char* kTargetMedium = "Ziel-Medium:";
inline constexpr const char* kTargetMediumWrite = "Ziel Medium:";
inline constexpr const char* kSourceMedium = "Quell-Medium:";

// The medium list.
inline constexpr const char* kColumnName = "Name";
inline constexpr const char* kColumnSize = "Größe";
// Row texts: the letter and the volume label. A refresh's rows end in a line feed.
inline constexpr const char* kRowFormat = "%c:\\ (%s)";
inline constexpr const char* kRefreshedRowFormat = "%c:\\ (%s)\n";

// The tooltip of a row: "Name: value" lines for what the system knows about the disk.
inline constexpr const char* kTipNode = "Gerät";
inline constexpr const char* kTipVendor = "Hersteller";
inline constexpr const char* kTipModel = "Modell";
inline constexpr const char* kTipSerial = "Seriennummer";
inline constexpr const char* kTipTransport = "Anschluss";
inline constexpr const char* kTipSize = "Größe";
inline constexpr const char* kTipBytes = "Bytes";
inline constexpr const char* kTipReadOnly = "schreibgeschützt";
inline constexpr const char* kTransportLoop = "Loop-Gerät (Datei)";

// The speed label: its text before the first sample, the unit after the number (one decimal),
// and what it says in front of the speed while a job checks its result.
inline constexpr const char* kSpeedInitial = "0.0 MB/s";
inline constexpr const char* kSpeedUnit = "MB/s";
inline constexpr const char* kChecking = "Überprüfe …";
// ... and while a write first finds out whether the medium holds what it claims.
inline constexpr const char* kProbing = "Prüfe Kapazität …";
// ... and while a write puts only the blocks its block map lists onto the medium.
inline constexpr const char* kWithBlockMap = "mit Blockkarte";

// Start's messages. "Datai" is the program's own spelling of that box.
inline constexpr const char* kNoMedium = "Kein Medium ausgewählt";
inline constexpr const char* kNoFile = "Keine Datai ausgewählt";
inline constexpr const char* kFileNotFound = "Datei nicht gefunden.";
inline constexpr const char* kMediumChanged =
    "Das ausgewählte Medium ist nicht mehr dasselbe. Die Liste wurde neu eingelesen; bitte wählen "
    "Sie das Medium erneut aus.";
inline constexpr const char* kTitleError = "Error";
inline constexpr const char* kTitleFehler = "Fehler";
// The question before a write or wipe; %s is the medium ("E:\ (STICK) – 64.00 MB, /dev/sdb –").
inline constexpr const char* kConfirmOverwrite =
    "Alle Daten auf %s werden überschrieben. Fortfahren?";
inline constexpr const char* kYes = "&Ja";
inline constexpr const char* kNo = "&Nein";

// The job's end.
inline constexpr const char* kCompleted = "Abgeschlossen!";
// ... when the check could read only this computer's cache of the writes: it compared, but proves
// nothing about the medium.
inline constexpr const char* kCompletedCheckNotIndependent =
    "Abgeschlossen! Die Überprüfung konnte aber nur den Zwischenspeicher dieses Computers lesen, "
    "nicht das Medium selbst: sie ist nicht unabhängig.";
// A stored failure that carries no text of its own.
inline constexpr const char* kUnknownFailure = "The job failed with an unknown error.";

// File dialogs, in the "Name|patterns|...||" form; the default extension has no dot.
// Compressed images are written as they are, so the first entry offers every kind of image.
inline constexpr const char* kFileFilter =
    "Abbilder, auch komprimiert|*.img;*.iso;*.raw;*.xz;*.gz;*.zst;*.bz2;*.zip|IMG files|*.img|"
    "ISO files|*.iso|All Files|*.*||";
// The back-up's save dialog offers one file type whose name is its pattern list, and the
// compressed back-ups (a name ending in .zst, .xz or .gz is written in that format).
inline constexpr const char* kBackupFilter =
    "*.img;*.iso;*.*|*.img;*.iso;*.*|Abbild, zstd-komprimiert|*.zst|Abbild, xz-komprimiert|*.xz|"
    "Abbild, gzip-komprimiert|*.gz||";
inline constexpr const char* kDefaultExt = "IMG";

}  // namespace DlgText
