#include "platform/com/typelib.h"

#include "server/factories.h"

const TypeLibDecl& ServiceTypeLibrary() {
    // Made once from the classes' own declarations, which are fixed at
    // build time: never stale.
    static const TypeLibDecl library = [] {
        TypeLibDecl lib;
        lib.libid = LIBID_ZelSv2;
        lib.name = u"ZelSv2";
        lib.majorVersion = 7;
        lib.minorVersion = 0;
        lib.lcid = 1033;
        for (const ServiceClassInfo& c : ServiceClasses()) {
            const std::shared_ptr<const DispatchInterface>& itf = c.declaration();
            lib.dispinterfaces.push_back(itf);
            lib.coclasses.push_back(CoClassDecl{c.coClassName, c.clsid, {itf}});
        }
        return lib;
    }();
    return library;
}
