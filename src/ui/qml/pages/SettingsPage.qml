import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// Placeholder until the page is built.
PagePlaceholder {
    objectName: "settingsPage"
    title: Strings.navSettings !== undefined ? Strings.navSettings : "Settings"
    detail: Strings.localAiChecking
}
