/*
 * Reads the running executable's version resource once, in the constructor, and takes the first
 * language and code page pair from its translation table. Each later string query is answered from
 * that pair's StringFileInfo table. When the resource is missing or cannot be read, the object
 * stays without a block and every query returns an empty string.
 */
#include "platform/file_version_info.h"

#include "platform/c_numbers.h"
#include "platform/version_resource.h"

CFileVersionInfo::CFileVersionInfo() {
    // The block is looked up by the running executable's base name, so a renamed copy still
    // finds its own block.
    m_fileName = platform::ExecutableBaseName(platform::RunningExecutablePath()) + ".EXE";

    const uint32_t size = platform::GetFileVersionInfoSize(m_fileName);
    if (size == 0)
        return;
    std::vector<uint8_t> data;
    if (!platform::GetFileVersionInfo(m_fileName, size, data))
        return;
    m_versionData = std::move(data);
    std::vector<uint8_t> translation;
    // The translation entry holds two little-endian 16-bit words. For example, bytes 12 34 56 78
    // give language 0x3412 and code page 0x7856, so the key becomes "34127856".
    if (platform::VerQueryValue(m_versionData, "\\VarFileInfo\\Translation", translation) &&
        translation.size() >= 4) {
        const unsigned language = translation[0] | (translation[1] << 8);
        const unsigned codePage = translation[2] | (translation[3] << 8);
        m_translation = Format("%04x%04x", language, codePage);
    }
}

CFileVersionInfo::~CFileVersionInfo() = default;

std::string CFileVersionInfo::QueryValue(const std::string& name) const {
    // Without a block there is also no translation, so nothing could be looked up.
    if (m_versionData.empty())
        return {};
    std::vector<uint8_t> value;
    if (!platform::VerQueryValue(m_versionData, "\\StringFileInfo\\" + m_translation + "\\" + name, value))
        return {};
    std::string text(value.begin(), value.end());
    // A stored value may carry its terminating null, and the text is cut at the first one.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

std::string CFileVersionInfo::ProductVersionDotted() const {
    std::string dotted;
    for (const char c : GetProductVersion()) {
        if (c == ',')
            dotted += '.';
        else if (c != ' ')
            dotted += c;
    }
    return dotted;
}
