/*
 * Scans the list in order and creates the shared empty channel only when a lookup first misses.
 */
#include "ChannelList.h"

CChannelList::CChannelList() = default;
CChannelList::~CChannelList() = default;

CChannel& CChannelList::GetChannelById(const std::string& id) {
    for (CChannel& channel : m_listChannels)
        if (channel.m_strId == id) return channel;
    if (!m_pEmptyChannel) m_pEmptyChannel = std::make_unique<CChannel>();
    return *m_pEmptyChannel;
}
