#pragma once
// The texts of errno values: a short Chinese one for a row's failure reason, and the system's own.

#include <QString>

/// A short Chinese text for an errno value, for a row's failure reason.
QString reasonText(int error);
/// The system's text for an errno value (strerror).
QString errorText(int error);
