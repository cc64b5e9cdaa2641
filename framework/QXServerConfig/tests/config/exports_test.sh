#!/bin/sh
# The reader and service start export exactly their entry points; the
# handler's state, element handlers and helpers stay inside the library.
lib=$1
exported=$(nm -D --defined-only "$lib" | awk '{print $3}')
status=0
for name in processConfiguration qx_processServiceStartConfiguration \
            qx_loadPluginConfiguration qx_processServiceStopConfiguration; do
    echo "$exported" | grep -qx "$name" || { echo "not exported: $name"; status=1; }
done
for name in stack stack_index _configuration _agent _application _service _group \
            peek pop push; do
    echo "$exported" | grep -qx "$name" && { echo "exported but internal: $name"; status=1; }
done
if echo "$exported" | grep -E '^(_Z.*(handle[A-Z]|QXServerConfigHandler|StrX|expandText|configurationNamed))' >/dev/null; then
    echo "exported but internal:"; echo "$exported" | grep -E 'handle[A-Z]|QXServerConfigHandler|StrX|expandText|configurationNamed'
    status=1
fi
exit $status
