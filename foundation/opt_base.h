// A record kept in a file: read whole, and saved so that a failed save never loses the previous file.
#pragma once

#include "my_xml_base.h"

class QFileInfo;

class TOptBase : public TMyXmlBase
{
public:
    // An empty name takes fDefaultFileName as it stands now; later changes of the static do not move this record.
    explicit TOptBase(const QString& aFileName = QString());

    // Fills the record from its file; whatever is wrong with the file, the fields take their defaults. Always true.
    // A file that is there but holds no readable document (empty, cut short, binary, ill-formed) is first moved
    // aside to "<file>.unreadable-<date>-<time>", with a warning, so that the next save cannot destroy it. A folder
    // (or anything else that is no file) in the file's place is left as it is, with a warning once while it stays.
    bool load();
    // Writes the file when forced (or when saves are not deferred); otherwise only marks the save as pending.
    bool save(bool aForce);

    QString fileName() const { return fFileName; }
    bool isSavePending() const { return fSavePending; }

    // The options file path used by records made without a name; each role sets it during start-up.
    static QString fDefaultFileName;

private:
    bool internalSave();
    void keepUnreadableFile();
    // Warns, once while it lasts, that the options path is taken by something that is no file.
    void noteNotAFile(const QFileInfo& aEntry);

    QString fFileName;
    bool fDeferredSave = true;
    bool fSavePending = false;
};
