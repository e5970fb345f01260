/*
 * Both conversions call the Windows API twice: first without an output buffer to learn the length,
 * then to fill a string of that size.
 */
#pragma once

// UTF-8 (the service's strings) to and from UTF-16 (Windows' W calls).

#include <string>
#include <windows.h>

inline std::wstring utf16(const std::string& text) {
    // The API treats a length of zero as an error, so empty text never reaches it.
    if (text.empty())
        return {};
    // Passing the length keeps a terminating null out of n: "é", two UTF-8 bytes, gives 1.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

inline std::string utf8(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                          nullptr);
    return text;
}
