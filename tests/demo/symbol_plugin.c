/* tests/demo/symbol_plugin.c: two plugins around one function, for the inspector's report on a
 * plugin the loader refuses for a symbol no library defines.
 *
 *   SYMBOL_PLUGIN_PROVIDES=1  defines and exports SymbolPluginHelper; loads as id 0x00720000
 *   SYMBOL_PLUGIN_PROVIDES=0  calls SymbolPluginHelper from Load without defining it: mapped on
 *                             its own (RTLD_LOCAL) the provider's copy is not seen, and the
 *                             loader refuses the file
 */
#include "plugins/plugin_abi.h"

#ifndef SYMBOL_PLUGIN_PROVIDES
#define SYMBOL_PLUGIN_PROVIDES 0
#endif

#if SYMBOL_PLUGIN_PROVIDES
PLUGIN_EXPORT int32_t SymbolPluginHelper(void);

PLUGIN_EXPORT int32_t SymbolPluginHelper(void)
{
    return 0;
}
#else
/* Declared with default visibility so that the reference stays open for the loader. */
__attribute__((visibility("default"))) int32_t SymbolPluginHelper(void);
#endif

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    (void)in;
    out->id = 0x00720000u;
    return SymbolPluginHelper();
}
