import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// Placeholder until the page is built.
PagePlaceholder {
    objectName: "homePage"
    title: Strings.navHome !== undefined ? Strings.navHome : "Home"
    detail: Strings.localAiChecking
}
