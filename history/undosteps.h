#pragma once
// The steps of an undo, shared by the files of XUndo: the identity checks and file verbs
// (undoverbs.cpp), the undo of completed steps (undocompleted.cpp), the resolution of what a
// crash left open (undointents.cpp), the step texts (undotexts.cpp) and the order of the
// entries (undoorder.cpp).

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <ctime>

#include "history/xjournal.h"

namespace undo {

bool sameIdentity(const XFileState &s, uint64_t dev, uint64_t ino, int64_t size, int64_t mtime);
bool isPassFile(const XFileState &s, const XJournalEntry &e);
bool holdsPassFile(const QByteArray &path, const XJournalEntry &e, XFileState &d);
bool isStagedCopy(const XFileState &c, const XJournalEntry &e);
timespec timespecOf(int64_t ns);
int restoreState(const QByteArray &path, const XJournalEntry &e, bool mode, QString &why);
int moveBack(const QByteArray &from, const QByteArray &to, QString &why);

struct Outcome {
    int iCode;
    QString strInfo;
};

/// Where one name was replaced more than once in a pass, the undo of a later replacement puts
/// back a file that an earlier step then takes on (to its source, or removes as a copy). That
/// step is done once its file has left the trash and the name holds what came before it there.
struct Chain {
    bool bTakenOn = false;          ///< an earlier transfer to the name left the very file trashed here
    QList<const XJournalEntry *> earlier;  ///< the earlier replacements of the name
};

Outcome undoMoved(const XJournalEntry &e);
Outcome undoCopied(const XJournalEntry &e);
Outcome undoTimes(const XJournalEntry &e);
Outcome undoReplaced(const XJournalEntry &e, const Chain &chain);
Outcome undoFolder(const XJournalEntry &e);

QList<QByteArray> folderEntries(const QByteArray &folder);
QString clearDeadTemporaries(const QByteArray &folder, QSet<QByteArray> &cleared);
QList<QByteArray> foldersOf(const XJournalEntry &e);
extern thread_local const QSet<QByteArray> *t_foldersBeforePass;
Outcome resolveIntent(const XJournalEntry &e, int64_t nsStart, QSet<QByteArray> &cleared, const QByteArray &root);
Outcome resolveAside(const XJournalEntry &e, const XJournalEntry *takenOn);

QString whatOf(const XJournalEntry &e);
QString whatOf(XJournalEntry::Kind kind);
QString unreadableJournalText(const QString &why);
QString journalBusyText();
QString alreadyUndoneText();
QString damagedLineText(int line, const QString &problem);
QString stoppedText();
QString unmarkedText();
QString outsideText(int steps);

void dropTornTail(QList<XJournalEntry> &entries, bool bFinished);
const XJournalEntry *earlierTransferOf(const QList<XJournalEntry> &entries, const XJournalEntry &a);
void attachIdentities(QList<XJournalEntry> &entries, int iVersion);
void orderForUndo(QList<XJournalEntry> &entries);

} // namespace undo
