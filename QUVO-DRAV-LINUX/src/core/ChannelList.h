// A list of channels with lookup by id.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "ServiceApp.h"

class CChannelList {
public:
    CChannelList();
    virtual ~CChannelList();

    // The first channel with this id; when none, one empty channel that is
    // kept and returned for every miss.
    CChannel& GetChannelById(const std::string& id);

    std::list<CChannel> m_listChannels;

private:
    std::unique_ptr<CChannel> m_pEmptyChannel;
};
