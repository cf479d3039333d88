#pragma once

#include <QByteArray>
#include <optional>
#include <string>

// The first key that one object of this JSON text names twice, decoded to UTF-8; none when
// every object's keys differ. Text that is not JSON is scanned only as far as it reads as JSON.
std::optional<std::string> repeatedJsonKey(const QByteArray& text);
