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

// The size column of a disk that calls itself fixed (a USB hard disk or SSD, or a stick without
// the removable bit) starts with this and a comma, so that the sizes stay aligned at the right.
inline constexpr const char* kFixedDisk = "USB-Festplatte";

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

// The status beside the bar: its text before the first job, the unit after a speed, and the words
// for what a job is doing; each fits the label on one line with the longest speed after it.
inline constexpr const char* kSpeedInitial = "0.0 MB/s";
inline constexpr const char* kSpeedUnit = "MB/s";
// A write first finds out whether the medium holds what it claims.
inline constexpr const char* kProbing = "Prüfe Kapazität …";
inline constexpr const char* kWriting = "Schreibe …";
// ... a write that puts only the blocks its block map lists onto the medium.
inline constexpr const char* kWritingBlocks = "Schreibe Blöcke …";
inline constexpr const char* kBackingUp = "Sichere …";
inline constexpr const char* kWiping = "Bereinige …";
inline constexpr const char* kChecking = "Überprüfe …";
// A wipe's last step, and the whole of the quick set-up: the new partition table and file system.
inline constexpr const char* kSettingUp = "Richte Dateisystem ein …";
// From the cancel being passed on until the job has let go of the medium.
inline constexpr const char* kCancelling = "Breche ab …";
inline constexpr const char* kCancelledStatus = "Abgebrochen";
// The chosen medium's row went with the disk.
inline constexpr const char* kMediumGone = "Medium entfernt";

// Start's messages. "Datai" is the program's own spelling of that box.
inline constexpr const char* kNoMedium = "Kein Medium ausgewählt";
inline constexpr const char* kNoFile = "Keine Datai ausgewählt";
inline constexpr const char* kFileNotFound = "Datei nicht gefunden.";
inline constexpr const char* kMediumChanged =
    "Das ausgewählte Medium ist nicht mehr dasselbe. Die Liste wurde neu eingelesen; bitte wählen "
    "Sie das Medium erneut aus.";
inline constexpr const char* kTitleError = "Error";
inline constexpr const char* kTitleFehler = "Fehler";
// The questions before a write or wipe. {medium} is the medium as the list and the system name it
// ("E:\ (STICK) – 64.00 MB, /dev/sdb –"), {image} the image file as the field holds it.
inline constexpr const char* kConfirmWrite =
    "Das Image {image} wird auf {medium} geschrieben; alle Daten darauf werden überschrieben. "
    "Zuvor wird die Kapazität mit Testblöcken geprüft, deren Inhalt danach wiederhergestellt "
    "wird. Fortfahren?";
inline constexpr const char* kConfirmWriteBlockMap =
    "Das Image {image} wird auf {medium} geschrieben; nur die belegten Blöcke werden "
    "geschrieben, der Rest bleibt unverändert. Zuvor wird die Kapazität mit Testblöcken geprüft, "
    "deren Inhalt danach wiederhergestellt wird. Fortfahren?";
// ... with several media: {count} of them, {media} one line for each as {medium} names it.
inline constexpr const char* kConfirmWriteMany =
    "Das Image {image} wird auf diese {count} Medien geschrieben; alle Daten darauf werden "
    "überschrieben:\n\n{media}\n\nZuvor wird die Kapazität jedes Mediums mit Testblöcken geprüft, "
    "deren Inhalt danach wiederhergestellt wird. Fortfahren?";
inline constexpr const char* kConfirmWriteBlockMapMany =
    "Das Image {image} wird auf diese {count} Medien geschrieben; nur die belegten Blöcke werden "
    "geschrieben, der Rest bleibt unverändert:\n\n{media}\n\nZuvor wird die Kapazität jedes "
    "Mediums mit Testblöcken geprüft, deren Inhalt danach wiederhergestellt wird. Fortfahren?";
// The wipe's question offers the full wipe and the quick set-up; both leave an empty, usable
// medium as SD cards ship: one partition, FAT32 up to 32 GiB, exFAT above.
inline constexpr const char* kConfirmWipe = "Alle Daten auf {medium} werden gelöscht.";
inline constexpr const char* kConfirmWipeMany =
    "Alle Daten auf diesen {count} Medien werden gelöscht:\n\n{media}";
inline constexpr const char* kWipeChoices =
    "Vollständig: Jeder Sektor wird überschrieben und überprüft, danach bekommt das Medium eine "
    "neue Partitionstabelle mit einer Partition und einem leeren Dateisystem (FAT32 bis 32 GiB, "
    "exFAT darüber).{duration}\n\nSchnell: Nur die neue Partitionstabelle und das leere "
    "Dateisystem, in Sekunden. Die alten Daten werden nicht überschrieben; Hilfsprogramme können "
    "sie wiederherstellen.";
// How long the full wipe takes at the write speed that a job of this session measured on the
// slowest of the media; {letter} is that medium's, {speed} "28 MB/s", {time} "4 Minuten".
inline constexpr const char* kWipeDuration =
    " Bei der in dieser Sitzung gemessenen Schreibgeschwindigkeit von {letter}: ({speed}) dauert "
    "das etwa {time}.";
inline constexpr const char* kWipeFull = "&Vollständig";
inline constexpr const char* kWipeQuick = "&Schnell";
// Before the question, for a disk that calls itself fixed: it may hold far more, and far more
// valuable data, than a stick. {disk} is its size, with its model where the system names one
// ("1,82 TB (Samsung Portable SSD T7)").
inline constexpr const char* kFixedDiskWarning =
    "Achtung: Dies ist eine USB-Festplatte mit {disk}, kein USB-Stick und keine Speicherkarte. "
    "Prüfen Sie, ob Sie wirklich diese Festplatte meinen.";
inline constexpr const char* kYes = "&Ja";
inline constexpr const char* kNo = "&Nein";

// The job's end.
inline constexpr const char* kCompleted = "Abgeschlossen!";
// ... when the check could read only this computer's cache of the writes: it compared, but proves
// nothing about the medium.
inline constexpr const char* kCompletedCheckNotIndependent =
    "Abgeschlossen! Die Überprüfung konnte aber nur den Zwischenspeicher dieses Computers lesen, "
    "nicht das Medium selbst: sie ist nicht unabhängig.";
// ... when the check read some blocks wrong once and right when it read them again. {count} is
// the number, {blocks} "Block" or "Blöcke".
inline constexpr const char* kMisreadWarning =
    "Achtung: Kartenleser, Hub oder Kabel haben {count} {blocks} einmal falsch gelesen; beim "
    "erneuten Lesen stimmten sie. Das Ergebnis gilt.";
// The end of a job with several media: one box, a line for each medium after its row's name
// ("E:\ (STICK): …"). The box begins with "Abgeschlossen!" only when every medium passed; else
// with how many failed ({failed} of {count}), or with the cancel.
inline constexpr const char* kManyFailed =
    "Bei {failed} von {count} Medien ist der Auftrag "
    "fehlgeschlagen.";
inline constexpr const char* kMediumPassed = "erfolgreich, überprüft.";
inline constexpr const char* kMediumPassedCheckNotIndependent =
    "beendet, aber die Überprüfung konnte nur den Zwischenspeicher dieses Computers lesen, nicht "
    "das Medium selbst: sie ist nicht unabhängig.";
inline constexpr const char* kMediumFailed = "Fehler: ";
inline constexpr const char* kMediumCancelled = "abgebrochen.";
// The state column of a chosen row while a job with several media runs and after it: the phase's
// words and the medium's percentage of the whole job, or how it ended.
inline constexpr const char* kColumnState = "Zustand";
inline constexpr const char* kRowWaiting = "Wartet …";
inline constexpr const char* kRowPassed = "Abgeschlossen";
inline constexpr const char* kRowPassedWarning = "Abgeschlossen, mit Warnung";
inline constexpr const char* kRowFailed = "Fehlgeschlagen";
inline constexpr const char* kRowCancelled = "Abgebrochen";

// A stored failure that carries no text of its own.
inline constexpr const char* kUnknownFailure = "The job failed with an unknown error.";
// A write's capacity probe found a counterfeit or faulty medium; {real} and {claimed} are sizes.
inline constexpr const char* kCounterfeit =
    "Dieses Medium fasst nur {real} der {claimed}, die es angibt: es ist gefälscht oder defekt.";
inline constexpr const char* kCounterfeitNoSizes =
    "Dieses Medium fasst weniger, als es angibt: es ist gefälscht oder defekt.";
inline constexpr const char* kNothingOfTheImageWritten = "Es wurde nichts vom Image geschrieben.";

// A cancelled job's end, with what it left on the medium; {amount} is "24 MB" or "0,5 MB".
inline constexpr const char* kCancelled = "Abgebrochen.";
inline constexpr const char* kMediumUnchanged = "Das Medium wurde nicht verändert.";
inline constexpr const char* kMediumPartlyImage =
    "Das Medium wurde teilweise überschrieben: es enthält die ersten {amount} des Images und muss "
    "neu beschrieben oder bereinigt werden.";
inline constexpr const char* kMediumPartlyWiped =
    "Das Medium wurde teilweise überschrieben: seine ersten {amount} wurden gelöscht, der Rest "
    "enthält noch die alten Daten.";
// ... a set-up stopped early (the quick one, or the end of a wipe).
inline constexpr const char* kMediumPartlySetUp =
    "Das Medium wurde teilweise eingerichtet: seine neue Partitionstabelle und sein Dateisystem "
    "sind vielleicht unvollständig; es muss neu eingerichtet oder bereinigt werden.";
// A back-up leaves nothing behind when it stops early, and never writes the medium.
inline constexpr const char* kBackupNotSaved =
    "Die Sicherung wurde nicht gespeichert; das Medium wurde nicht verändert.";

// On Linux the window runs as the user and hands each job to its privileged worker through
// pkexec. When the rights for it are not had, nothing has been touched. {command} is the job as a
// command line.
inline constexpr const char* kRightsDismissed =
    "Die Anmeldung als Administrator wurde abgebrochen. Es wurde nichts verändert.";
inline constexpr const char* kRightsRefused =
    "Die Administratorrechte für diesen Auftrag wurden nicht erteilt. Es wurde nichts verändert.";
inline constexpr const char* kRightsUnavailable =
    "Administratorrechte können hier nicht erfragt werden: pkexec oder ein Polkit-Agent fehlt. "
    "Es wurde nichts verändert. Der Auftrag lässt sich in einem Terminal so ausführen:\n\n"
    "{command}";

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
