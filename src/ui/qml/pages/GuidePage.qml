import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// Placeholder until the page is built.
PagePlaceholder {
    objectName: "guidePage"
    title: Strings.navGuide !== undefined ? Strings.navGuide : "Guide"
    detail: Strings.localAiChecking
}
