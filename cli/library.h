#pragma once
// kadrelo-cli's index and duplicates: the index of the destination library built or refreshed,
// and the groups of identical files already inside it listed (read-only).

class XPath;

/// Builds or refreshes the index of settings.DstPath, with a progress line on a terminal; the
/// exit status.
int runIndex(const XPath &settings);
/// Lists the groups of identical files inside settings.DstPath (group, size, path); deletes
/// nothing. The exit status.
int runDuplicates(const XPath &settings);
