import QtQuick
import QtQuick.Layouts
import Veltrio

// A bordered, rounded panel with a header line (title, then whatever goes into `header`) and its
// content below.
Rectangle {
    id: card
    property string title
    default property alias content: body.data
    property alias header: headerRow.data
    property alias titleObjectName: titleText.objectName
    implicitHeight: column.implicitHeight + 32
    radius: Theme.cardRadius
    color: Theme.card
    border.color: Theme.hairline
    border.width: 1

    ColumnLayout {
        id: column
        x: 16; y: 16
        width: card.width - 32
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                id: titleText
                Layout.fillWidth: true
                Layout.minimumWidth: 40
                text: card.title
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: Theme.headingSize
                font.weight: Font.DemiBold
            }
            RowLayout {
                id: headerRow
                spacing: 6
            }
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 10
        }
    }
}
