import QtQuick
import QtQuick.Layouts
import Veltrio

// A page's title and subtitle.
ColumnLayout {
    id: header
    property string title
    property string subtitle
    Layout.fillWidth: true
    spacing: 4
    Text {
        objectName: "pageTitle"
        Layout.fillWidth: true
        elide: Text.ElideRight
        text: header.title
        color: Theme.text
        font.pixelSize: Theme.titleSize
        font.weight: Font.DemiBold
    }
    Text {
        objectName: "pageSubtitle"
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: header.subtitle
        color: Theme.secondaryText
        font.pixelSize: Theme.bodySize
    }
}
