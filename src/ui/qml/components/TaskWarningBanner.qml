import QtQuick
import QtQuick.Layouts
import Veltrio

// An amber information banner: a sentence, and the detail behind it on demand.
Rectangle {
    id: banner
    property string text
    property string detail
    property string detailsLabel
    property string hideDetailsLabel
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.1)
    border.color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.35)

    WarningTriangle {
        id: mark
        x: 12
        y: 10 + Math.max(0, (label.implicitHeight - height) / 2)
        width: 16; height: 14
    }
    ColumnLayout {
        id: column
        x: 38; y: 10
        width: banner.width - 50
        spacing: 4
        Text {
            id: label
            objectName: "warningBannerText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: banner.text
            color: Theme.warning
            font.pixelSize: Theme.smallSize
        }
        ErrorDetails {
            objectName: "taskBannerDetails"
            Layout.fillWidth: true
            detail: banner.detail
            label: banner.detailsLabel
            hideLabel: banner.hideDetailsLabel
            tint: Theme.warning
        }
    }
}
