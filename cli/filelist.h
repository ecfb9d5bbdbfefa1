#pragma once
// kadrelo-cli's list, preview and tidy: the source folder listed as the window lists it, each
// row written as soon as its file is settled, and the summary on standard error.

class XPath;

enum class Command { None, List, Preview, Tidy, Index, Duplicates };

/// Runs command over the files of settings.SrcPath; the exit status of the run. why: a column
/// telling which time named each row's folder, and why a row fails or is expected to.
int runFileList(Command command, const XPath &settings, bool why);
