/*
 * Reads a whole resource under the Qt path :/rcdata/ into memory on construction and rewinds to 0;
 * a missing resource raises EResNotFound.
 */
#include "Resources.h"

#include <QFile>

TResourceStream::TResourceStream(const UnicodeString& ResName)
{
    QFile file(QStringLiteral(":/rcdata/") + QString::fromUtf16(ResName.data(), static_cast<qsizetype>(ResName.size())));
    if (!file.open(QIODevice::ReadOnly))
        throw EResNotFound(u"Resource " + ResName + u" not found");
    const QByteArray data = file.readAll();
    WriteBuffer(data.constData(), data.size());
    SetPosition(0);
}
