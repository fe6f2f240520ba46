// The room a text-out size query announced on an object (see frame/TextOut.h).
#pragma once

namespace motru {

struct AnnouncedRoom {
    const char* by = nullptr;  // the announcing export's name
    int room = 0;
};

}  // namespace motru
