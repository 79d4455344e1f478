import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// Placeholder until the page is built.
PagePlaceholder {
    objectName: "workspacePage"
    title: Strings.navWorkspace !== undefined ? Strings.navWorkspace : "Workspace"
    detail: Strings.localAiChecking
}
