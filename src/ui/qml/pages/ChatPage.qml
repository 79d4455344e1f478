import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// Placeholder until the page is built.
PagePlaceholder {
    objectName: "chatPage"
    title: Strings.navChat !== undefined ? Strings.navChat : "Chat"
    detail: Strings.localAiChecking
}
