import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// Placeholder until the page is built.
PagePlaceholder {
    objectName: "messagesPage"
    title: Strings.messageCenter !== undefined ? Strings.messageCenter : "Messages"
    detail: Strings.localAiChecking
}
