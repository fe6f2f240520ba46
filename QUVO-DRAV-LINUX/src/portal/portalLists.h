// Readers of the XML lists carried in portal replies, and the list request
// shared by the business services and the recommended applications.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>

#include "ServiceApp.h"

namespace portal {

// <SERVICELIST><SERVICE>...</SERVICE>...</SERVICELIST> into records in document
// order; a missing element gives an empty field. False for XML that does not parse.
bool parseServiceList(const QByteArray& xml, QList<CServiceApp>& out);
// <CHANNELLIST><CHANNEL>...</CHANNEL>...</CHANNELLIST>, likewise.
bool parseChannelList(const QByteArray& xml, QList<CChannel>& out);

// One getServiceList request for channelId; appends the records to list, each
// under mutex. 0 when records were read, -1 otherwise.
int fetchServiceList(const char* channelId, QList<CServiceApp>& list, QMutex& mutex);

}  // namespace portal
